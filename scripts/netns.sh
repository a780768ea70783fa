#!/usr/bin/env bash
# Runs a command in network namespaces of its own, made with unshare -rn (no root needed) and
# gone when the command ends: whatever it discovers, multicasts or beacons stays inside.
#
#   scripts/netns.sh [--veth] COMMAND [ARG]...
#       one namespace with a veth pair, both ends inside: veth-h 10.199.0.1 for the host side,
#       veth-m 10.199.0.2 for simulated modules (the default)
#   scripts/netns.sh --loopback COMMAND [ARG]...
#       one namespace with only lo up
#   scripts/netns.sh --two COMMAND [ARG]...
#       two namespaces joined by a veth pair: the command runs in the first (veth-h 10.199.0.1);
#       the second (veth-m 10.199.0.2, and lo) is named by TESSALOOM_PEER_NETNS, a path for
#       setns or nsenter --net, for the processes the command starts there
#
# The command takes the place of the script (its status is the script's, and a signal for the
# script reaches it); every wait here is bounded.
set -euo pipefail
usage="usage: scripts/netns.sh [--veth | --loopback | --two] COMMAND [ARG]..."
mode=veth
case "${1:-}" in
  --veth | --loopback | --two) mode=${1#--}; shift ;;
  -h | --help) echo "$usage"; exit 0 ;;
  -*) echo "$usage" >&2; exit 2 ;;
esac
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
export PATH="$PATH:/usr/sbin:/sbin"

exec unshare -rn bash -euo pipefail -c '
mode=$1
shift
ip link set lo up
# Waits, at most 5 s, for the host end of the pair to report itself up.
host_end_up() {
  for _ in $(seq 50); do
    ip link show veth-h | grep -q "state UP" && return 0
    sleep 0.1
  done
  echo "netns.sh: veth-h did not come up" >&2
  return 1
}
case $mode in
  loopback) ;;
  veth)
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
    host_end_up
    ;;
  two)
    # The second namespace is held by a process that the kernel kills when its parent ends: this
    # shell, and after the exec below the command in its place.
    setpriv --pdeathsig KILL unshare -n sleep 3600 </dev/null &
    peer=$!
    own=$(readlink /proc/self/ns/net)
    for _ in $(seq 100); do
      [ "$(readlink /proc/$peer/ns/net)" != "$own" ] && break
      sleep 0.05
    done
    [ "$(readlink /proc/$peer/ns/net)" != "$own" ] || { echo "netns.sh: no second namespace" >&2; exit 1; }
    peer_ns=/proc/$peer/ns/net
    ip link add veth-h type veth peer name veth-m netns "$peer"
    ip addr add 10.199.0.1/24 dev veth-h
    ip link set veth-h up
    nsenter --net="$peer_ns" ip link set lo up
    nsenter --net="$peer_ns" ip addr add 10.199.0.2/24 dev veth-m
    nsenter --net="$peer_ns" ip link set veth-m up
    host_end_up
    export TESSALOOM_PEER_NETNS=$peer_ns
    ;;
esac
exec "$@"' netns "$mode" "$@"
