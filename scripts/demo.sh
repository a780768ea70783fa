#!/usr/bin/env bash
# The program's main job on our stand-ins: a local update server on 127.0.0.1 serving a demo
# catalogue, and the updater listing, fetching and storing builds from it; then discovery of
# simulated modules on an emulated USB bus, and on a network inside a namespace this script
# makes (it goes with the script's last process), with a router and two modules behind it; and
# an update of one of those modules with the build fetched from the server.
# Installs what is missing and builds first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target updater update_server module_sim usb_bed -j"$(nproc)" >/dev/null
bin="$root/build/bin"

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Requests go to 127.0.0.1 only; no proxy may take them elsewhere.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*'

mkdir -p "$work/server"
"$bin/update_server" --demo "$work/server" --quiet >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
url=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$url" ] || { echo "the local update server did not start:"; cat "$work/server.err"; exit 1; }
echo "local update server: $url"

run() {
  echo
  echo "\$ updater $*"
  "$bin/updater" -i "$work" -u "$url" "$@"
}
run -B -d 40F5849A
run -G -d 40F5849A
run -G -d 40F5849A -b 1200
run -L -d 40F5849A
run -J -d 40F5849A
echo
echo "store: $(cd "$work/updater" && find . -type f | sort | tr '\n' ' ')"

echo
echo "== discovery on an emulated USB bus (umockdev)"
echo "\$ updater -D"
timeout -s KILL 120 umockdev-wrapper "$bin/usb_bed" \
  --module 40F5849A,4,5,1300,2.12.1,"Bench A" --module 2181F0EE,6,9,900,2.9.0 \
  -- "$bin/updater" -i "$work" -D

echo
echo "== discovery on a network inside a namespace of its own (veth 10.199.0.1 <-> 10.199.0.2)"
timeout -s KILL 120 unshare -rn bash -eu -c '
bin=$1 work=$2
ip link set lo up
ip link add veth-h type veth peer name veth-m
ip addr add 10.199.0.1/24 dev veth-h
ip addr add 10.199.0.2/24 dev veth-m
for c in all default veth-h veth-m; do
  echo 1 >/proc/sys/net/ipv4/conf/$c/accept_local
  echo 0 >/proc/sys/net/ipv4/conf/$c/rp_filter
done
ip link set veth-h up
ip link set veth-m up
for _ in $(seq 50); do ip link show veth-h | grep -q "state UP" && break; sleep 0.1; done
# Each module runs until its standard input, a pipe this shell holds open, ends with the shell.
mkfifo "$work/hold"
exec 3<>"$work/hold"
start() {
  local out=$work/sim.$RANDOM
  "$bin/module_sim" --tcp --discovery 10.199.0.2 "$@" <"$work/hold" >"$out" 2>/dev/null &
  for _ in $(seq 100); do grep -q "^port " "$out" 2>/dev/null && return; sleep 0.05; done
  echo "a simulated module did not start"; exit 1
}
start --serial 40F5849A --address 4 --model 5 --build 1200 --version 2.10.3 --name "Bench A" \
  --load-base 20000000 --flash 08000000,100000 --reboot-build 1300 --reboot-version 2.11.0 --leave-on-reboot 200
start --serial D272031D --address 2 --model 19 --build 1500 --version 2.12.1 --name "Router" \
  --child 0x20,ABCD0001,13,900,2.9.0 --child 36,00000022,27,901,2.16.3
echo "\$ updater -D -t TCP"
"$bin/updater" -i "$work" -D -t TCP
echo
echo "\$ updater -D -r D272031D -t TCP"
"$bin/updater" -i "$work" -D -r D272031D -t TCP
echo
echo "\$ updater -U -d 40F5849A -b 1300    (the build fetched with -G above)"
"$bin/updater" -i "$work" -U -d 40F5849A -b 1300
echo
echo "\$ updater -D -t TCP"
"$bin/updater" -i "$work" -D -t TCP
exec 3>&-
kill $(jobs -p) 2>/dev/null || true
wait
' demo "$bin" "$work" </dev/null
