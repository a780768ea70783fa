#!/usr/bin/env bash
# The collection on three hosts at once, as an operator runs it: each host is a network namespace
# with its own sshd and its own simulated modules on TCP, and a controller (this script's own
# namespace) runs tests/ansible/multihost.yml against them over SSH. The playbook discovers,
# updates in check mode, updates (one host's module refuses its loader), and updates again; its
# own asserts say what each step must give. Afterwards this script checks, without Ansible, what
# the modules run and that each host was reached over SSH.
#
# Usage: tests/ansible/multihost.sh BIN_DIR     (the directory of updater, module_sim, ...)
# Needs root (sshd); exits 77 (skipped) only when ansible-core or sshd is not installed.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BIN_DIR" >&2; exit 2; }
bins=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export PATH="$PATH:/usr/sbin:/sbin"

for tool in ansible-playbook ssh ssh-keygen; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -x /usr/sbin/sshd ] || { echo "skipped: sshd (openssh-server) is not installed"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "multihost.sh needs root: sshd's privilege separation runs as its own user"; exit 1; }
for program in updater module_sim birdwriter update_server; do
  [ -x "$bins/$program" ] || { echo "no $program in $bins"; exit 1; }
done

# The controller is a network namespace of its own, and the mounts too: sshd's privilege
# separation directory is made on a /run that only this test sees.
if [ -z "${TESSALOOM_MULTIHOST_INSIDE:-}" ]; then
  exec env TESSALOOM_MULTIHOST_INSIDE=1 unshare --net --mount --propagation private -- "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/sshd

work=$(mktemp -d /tmp/tessaloom-multihost.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  local status=$?
  set +e
  trap '' PIPE
  exec 9>&-
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$work"/host*/sshd.log "$work"/host*/*.err; do
      [ -s "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Waits, at most SECONDS, until FILE has a line matching PATTERN; prints that line.
wait_line() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "no line matching '$pattern' in $file within $seconds s" >&2
  cat "$file" >&2 || true
  return 1
}
# Starts a command in the background, killed by the kernel if this script dies first. Its
# standard input is the caller's (a background command's would be /dev/null), and it does not
# hold the FIFO's other end (fd 9), so that closing that ends the modules.
start() {
  setpriv --pdeathsig KILL "$@" <&0 9>&- &
  pids+=($!)
}

ip link set lo up

# What every module runs first, and the firmware: one generic BIRD file of build 1400.
cat >"$work/fw.txt" <<'EOF'
info 1400 2.12.2 00000000 Shuttle
loader 0x10000000 code:300:1
firmware 0x00000000 code:3000:2
offsets 0x00000008 0x00000020
EOF

ssh-keygen -q -t ed25519 -N '' -C controller -f "$work/id_ed25519"
cp "$work/id_ed25519.pub" "$work/authorized_keys"
: >"$work/known_hosts"
# module_sim runs until its standard input ends: all of them read this FIFO, which fd 9 holds.
mkfifo "$work/hold"
exec 9<>"$work/hold"

# host N: 10.201.N.2 towards the controller (10.201.N.1), and inside it a veth pair for its
# modules as tests/ use it (10.199.0.1 for the host side, 10.199.0.2 for the modules).
declare -A netns
make_host() {
  local n=$1 dir="$work/host$1"
  mkdir -p "$dir/store"
  start unshare --net sleep 3600
  local holder=${pids[-1]}
  local own peer
  own=$(readlink /proc/self/ns/net)
  for _ in $(seq 100); do
    peer=$(readlink "/proc/$holder/ns/net" 2>/dev/null || true)
    [ -n "$peer" ] && [ "$peer" != "$own" ] && break
    sleep 0.05
  done
  [ -n "$peer" ] && [ "$peer" != "$own" ] || { echo "host $n has no namespace of its own"; return 1; }
  netns[$n]=/proc/$holder/ns/net
  ip link add "c$n" type veth peer name eth0 netns "$holder"
  ip addr add "10.201.$n.1/24" dev "c$n"
  ip link set "c$n" up
  nsenter --net="${netns[$n]}" bash -euo pipefail -c '
    ip link set lo up
    ip addr add 10.201.'"$n"'.2/24 dev eth0
    ip link set eth0 up
    ip link add veth-h type veth peer name veth-m
    ip addr add 10.199.0.1/24 dev veth-h
    ip addr add 10.199.0.2/24 dev veth-m
    # Both ends are local here, so packets from an address of our own must be let in.
    for c in all default veth-h veth-m; do
      echo 1 > /proc/sys/net/ipv4/conf/$c/accept_local
      echo 0 > /proc/sys/net/ipv4/conf/$c/rp_filter
    done
    ip link set veth-h up
    ip link set veth-m up
    # Discovery finds nothing on a link that is not up yet: at most 5 s for all three.
    for _ in $(seq 50); do
      up=0
      for link in eth0 veth-h veth-m; do ip link show $link | grep -q "state UP" && up=$((up + 1)); done
      [ $up -eq 3 ] && exit 0
      sleep 0.1
    done
    echo "the links of host '"$n"' did not come up" >&2
    exit 1'

  ssh-keygen -q -t ed25519 -N '' -C "host$n" -f "$dir/host_key"
  echo "10.201.$n.2 $(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$work/known_hosts"
  cat >"$dir/sshd_config" <<EOF
ListenAddress 10.201.$n.2:22
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
AuthenticationMethods publickey
PermitRootLogin prohibit-password
AllowUsers root
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
LogLevel VERBOSE
EOF
  /usr/sbin/sshd -t -f "$dir/sshd_config"
  start nsenter --net="${netns[$n]}" /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log"
  "$bins/birdwriter" -o "$dir/fw.bird" "$work/fw.txt"
}

# A module on host N that reboots into 1400 once updated: SERIAL BUILD [more module_sim options].
module() {
  local n=$1 serial=$2 build=$3 version=2.12.1
  shift 3
  [ "$build" = 1400 ] && version=2.12.2
  start nsenter --net="${netns[$n]}" "$bins/module_sim" --tcp --discovery 10.199.0.2 --serial "$serial" --model 5 \
    --build "$build" --version "$version" --reboot-build 1400 --reboot-version 2.12.2 "$@" \
    <"$work/hold" >"$work/host$n/$serial.out" 2>"$work/host$n/$serial.err"
  wait_line "$work/host$n/$serial.out" '^port [0-9]+$' 20 >/dev/null
}

for n in 1 2 3; do make_host "$n"; done
# alpha: one module to update, one already on 1400. beta: one module, its build from the update
# server on the host's own loopback. gamma: one module whose loader never starts (it takes
# only whole loaders of one byte), one to update.
module 1 40F5849A 1300
module 1 11223344 1400
module 2 2181F0EE 1300
module 3 0BADF00D 1300 --loader-bytes 1
module 3 55AA55AA 1300
cat >"$work/host2/catalogue.json" <<EOF
{"devices": [{"serial": "2181F0EE", "model": "Shuttle", "firmware": "shuttle", "latest": 1400, "token": "-",
  "builds": [{"build": 1400, "version": "2.12.2", "file": "fw.bird"}]}], "fingerprints": []}
EOF
start nsenter --net="${netns[2]}" "$bins/update_server" --catalogue "$work/host2/catalogue.json" \
  >"$work/host2/server.out" 2>"$work/host2/server.err"
server=$(wait_line "$work/host2/server.out" '^listening on ' 20 | sed 's/^listening on //')
for n in 1 2 3; do wait_line "$work/host$n/sshd.log" "Server listening on 10.201.$n.2 port 22" 20 >/dev/null; done

cat >"$work/inventory.yml" <<EOF
all:
  vars:
    ansible_user: root
    ansible_python_interpreter: /usr/bin/python3
    ansible_ssh_private_key_file: $work/id_ed25519
    updater: $bins/updater
  hosts:
    alpha:
      ansible_host: 10.201.1.2
      store: $work/host1/store
      firmware: {serial: all, file: $work/host1/fw.bird}
      builds_before: {"40F5849A": 1300, "11223344": 1400}
      builds_after: {"40F5849A": 1400, "11223344": 1400}
      refusing: []
    beta:
      ansible_host: 10.201.2.2
      store: $work/host2/store
      firmware: {serial: ["2181F0EE"], build: 1400, server: "$server", uei: false}
      builds_before: {"2181F0EE": 1300}
      builds_after: {"2181F0EE": 1400}
      refusing: []
    gamma:
      ansible_host: 10.201.3.2
      store: $work/host3/store
      firmware: {serial: all, file: $work/host3/fw.bird, jobs: 2}
      builds_before: {"0BADF00D": 1300, "55AA55AA": 1300}
      builds_after: {"0BADF00D": 1300, "55AA55AA": 1400}
      refusing: ["0BADF00D"]
EOF
cat >"$work/ansible.cfg" <<EOF
[defaults]
inventory = $work/inventory.yml
forks = 3
timeout = 30
host_key_checking = True
retry_files_enabled = False
remote_tmp = $work/remote-tmp
local_tmp = $work/local-tmp
[ssh_connection]
pipelining = True
ssh_args = -F /dev/null -o ControlMaster=no -o ControlPath=none -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=10 -o ServerAliveCountMax=6
EOF

echo "-- ansible-playbook multihost.yml on alpha, beta and gamma"
status=0
ANSIBLE_CONFIG="$work/ansible.cfg" ANSIBLE_HOME="$work/ansible-home" ANSIBLE_COLLECTIONS_PATH="$root/ansible" \
  ANSIBLE_FORCE_COLOR=0 ANSIBLE_NOCOLOR=1 timeout -k 10 400 ansible-playbook "$here/multihost.yml" \
  </dev/null >"$work/playbook.log" 2>&1 || status=$?
cat "$work/playbook.log"
[ "$status" -eq 0 ] || { echo "ansible-playbook exited with $status"; exit 1; }

fail() { echo "FAILED: $*"; exit 1; }
# Every host ran every task; gamma's two updates failed (and were let through), nobody else's.
for host in alpha beta gamma; do
  recap=$(grep -E "^$host +: " "$work/playbook.log") || fail "no recap for $host"
  ignored=0
  [ "$host" = gamma ] && ignored=2
  [[ "$recap" =~ unreachable=0\ +failed=0\ .*ignored=$ignored ]] || fail "recap of $host: $recap"
done

echo "-- what the modules run, read without Ansible"
for n in 1 2 3; do
  nsenter --net="${netns[$n]}" timeout 60 "$bins/updater" -D -t TCP --json -i "$work/verify$n" 2>/dev/null \
    >"$work/found$n.json" || true
done
python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
wanted = [{"40F5849A": 1400, "11223344": 1400}, {"2181F0EE": 1400}, {"0BADF00D": 1300, "55AA55AA": 1400}]
for n, want in enumerate(wanted, 1):
    with open('%s/found%d.json' % (work, n)) as f:
        got = {d['serial']: d['build'] for d in json.load(f)['discover']['devices']}
    print('host%d: %s' % (n, got))
    assert got == want, 'host%d runs %s, not %s' % (n, got, want)
EOF
for n in 1 2 3; do
  grep -q "Accepted publickey for root from 10.201.$n.1" "$work/host$n/sshd.log" || fail "host$n was not reached over SSH"
done
grep -q 'bld=1400&.*op=bird&sn=2181F0EE&' "$work/host2/server.err" \
  || fail "beta's build was not fetched from its update server"

# The modules end with their standard input; each says what it got that a module would not take.
exec 9>&-
for n in 1 2 3; do
  for err in "$work/host$n"/*.err; do
    [ "$(basename "$err")" = server.err ] && continue
    wait_line "$err" 'module_sim: host errors: ' 20 | grep -q ': 0 malformed requests, 0 framing errors, 0 unhandled packets, 0 wrong heartbeat answers' \
      || fail "$err: the host sent what a module would not take"
  done
done
echo "multihost: passed"
