#!/usr/bin/env bash
# Link sharing between two processes, inside a network namespace of their own that
# scripts/netns.sh makes (only its loopback is up; it goes with the script's last process):
# share_demo serve holds the link to a simulated module and shares it; share_demo find, a second
# process, finds the server by discovery on this host and reads the module's build and version
# through it. Then the same with the server for this user only (--owner-only).
# Installs what is missing and builds first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target share_demo -j"$(nproc)" >/dev/null

timeout -s KILL 60 "$root/scripts/netns.sh" --loopback bash -eu -c '
bin=$1
work=$(mktemp -d)
trap "rm -rf $work" EXIT
# The server runs until its standard input, a pipe this shell holds open, ends.
mkfifo "$work/hold"
exec 3<>"$work/hold"
echo "\$ share_demo serve --serial 40F5849A --build 1300 --version 2.12.1 &"
"$bin/share_demo" serve --serial 40F5849A --build 1300 --version 2.12.1 <"$work/hold" >"$work/serve.out" 3>&- &
for _ in $(seq 100); do grep -q "^port " "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
tail -n +2 "$work/serve.out"
echo
echo "\$ share_demo find --serial 40F5849A"
"$bin/share_demo" find --serial 40F5849A
exec 3>&-
wait
echo
# The same for this user only: a socket in a folder nobody else can enter, no TCP port.
exec 3<>"$work/hold"
echo "\$ share_demo serve --serial 40F5849B --build 1300 --version 2.12.1 --owner-only &"
"$bin/share_demo" serve --serial 40F5849B --build 1300 --version 2.12.1 --owner-only <"$work/hold" >"$work/own.out" 3>&- &
for _ in $(seq 100); do grep -q "^port " "$work/own.out" 2>/dev/null && break; sleep 0.05; done
tail -n +2 "$work/own.out"
echo
echo "\$ share_demo find --serial 40F5849B --owner-only"
"$bin/share_demo" find --serial 40F5849B --owner-only
exec 3>&-
wait
' demo "$root/build/bin" </dev/null
