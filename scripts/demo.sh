#!/usr/bin/env bash
# The program's main job on our stand-ins: a local update server on 127.0.0.1 serving a demo
# catalogue, and the updater listing, fetching and storing builds from it; then discovery of
# simulated modules on an emulated USB bus, and on a network inside a namespace this script
# makes (it goes with the script's last process), with a router and two modules behind it; and
# an update of one of those modules with the build fetched from the server; then the recovery of
# modules whose firmware no longer runs, through the boot loaders of their chips: a simulated LPC
# chip on a pseudo-terminal, and a simulated i.MX chip in serial download mode on the emulated
# USB bus.
# Installs what is missing and builds first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target updater update_server module_sim usb_bed birdwriter lpc_isp_sim imx_bed \
  -j"$(nproc)" >/dev/null
bin="$root/build/bin"

work=$(mktemp -d)
server_pid=""
recovery_pid=""
chip_pid=""
cleanup() {
  for pid in $chip_pid $recovery_pid $server_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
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
timeout -s KILL 120 "$root/scripts/netns.sh" bash -eu -c '
bin=$1 work=$2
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
  --child ABCD0001,0x20,13,900,2.9.0 --child 00000022,36,27,901,2.16.3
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

echo
echo "== recovery through the chips' boot loaders"
# A second local server knows the chips by their fingerprints: an LPC chip whose recovery image is
# encoded for it, and an i.MX chip whose recovery loader is stored for DEADDEAD.
rec=$work/recovery-server
mkdir -p "$rec"
cat >"$rec/lpc.txt" <<'TXT'
info 1500 2.12.0 4C7A2E19 Shuttle
firmware 0x00000000 code:5000:11
firmware 0x00003000 code:1028:12
firmware 0x00010000 code:300:13
firmware 0x00000000 hex:DEADBEEF
key 0A0B0C0D 11223344 55667788 99AABBCC
TXT
cat >"$rec/imx-loader.txt" <<'TXT'
info 900 1.0.0 DEADDEAD Shuttle
loader 0x20000000 code:3000:7
start 0x20000400
TXT
cat >"$rec/imx-firmware.txt" <<'TXT'
info 1600 2.12.1 5E1F0A77 Shuttle
firmware 0x00000000 code:5000:2
firmware 0x00002000 code:700:3
TXT
for name in lpc imx-loader imx-firmware; do "$bin/birdwriter" -o "$rec/$name.bird" "$rec/$name.txt"; done
cat >"$rec/catalogue.json" <<'JSON'
{"devices": [
  {"serial": "4C7A2E19", "model": "Shuttle", "firmware": "shuttle", "latest": 1500,
   "builds": [{"build": 1500, "version": "2.12.0", "file": "lpc.bird"}]},
  {"serial": "DEADDEAD", "model": "Shuttle", "firmware": "recovery", "latest": 900,
   "builds": [{"build": 900, "version": "1.0.0", "file": "imx-loader.bird"}]},
  {"serial": "5E1F0A77", "model": "Shuttle", "firmware": "shuttle", "latest": 1600,
   "builds": [{"build": 1600, "version": "2.12.1", "file": "imx-firmware.bird"}]}],
 "fingerprints": [
  {"fingerprint": ["0A0B0C0D", "11223344", "55667788", "99AABBCC"], "serial": "4C7A2E19", "build": 1500},
  {"fingerprint": ["44444444", "33333333", "22222222", "11111111"], "serial": "5E1F0A77", "build": 1600}]}
JSON
"$bin/update_server" --catalogue "$rec/catalogue.json" --quiet >"$work/recovery.out" 2>"$work/recovery.err" &
recovery_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/recovery.out" 2>/dev/null && break
  sleep 0.05
done
rurl=$(sed -n 's/^listening on //p' "$work/recovery.out")
[ -n "$rurl" ] || { echo "the recovery server did not start:"; cat "$work/recovery.err"; exit 1; }

# The LPC chip: its boot loader on a pseudo-terminal; it runs until its standard input ends.
mkfifo "$work/chip-in"
"$bin/lpc_isp_sim" --serial 0A0B0C0D,11223344,55667788,99AABBCC <"$work/chip-in" >"$work/chip.out" 2>/dev/null &
chip_pid=$!
exec 4>"$work/chip-in"
for _ in $(seq 100); do grep -q '^pty ' "$work/chip.out" 2>/dev/null && break; sleep 0.05; done
pty=$(sed -n 's/^pty //p' "$work/chip.out")
[ -n "$pty" ] || { echo "the simulated LPC chip did not start"; exit 1; }
echo
echo "\$ updater -N -s $pty    (an LPC chip in ISP mode)"
"$bin/updater" -i "$work" -u "$rurl" -N -s "$pty"
echo
echo "\$ updater -U -t RECOVER -s $pty"
"$bin/updater" -i "$work" -u "$rurl" -U -t RECOVER -s "$pty"
exec 4>&-
wait "$chip_pid" 2>/dev/null || true
chip_pid=""

echo
echo "\$ updater -N -s USB    (an i.MX chip in serial download mode on USB HID)"
timeout -s KILL 120 umockdev-wrapper "$bin/imx_bed" --identifiers 11111111,22222222,33333333,44444444 \
  -- "$bin/updater" -i "$work" -u "$rurl" -N -s '{port}'
echo
echo "\$ updater -U -t RECOVER -s USB"
timeout -s KILL 120 umockdev-wrapper "$bin/imx_bed" --identifiers 11111111,22222222,33333333,44444444 \
  --recovered 5E1F0A77,4,5,1600,2.12.1 -- "$bin/updater" -i "$work" -u "$rurl" -U -t RECOVER -s '{port}'
