#!/usr/bin/env bash
# Runs a command in a network namespace of its own (gone when the command ends) with a veth
# pair: 10.199.0.1 for the host side, 10.199.0.2 for simulated modules. Whatever the command
# discovers or multicasts stays inside. Usage: scripts/netns.sh COMMAND [ARG]...
set -euo pipefail
exec unshare -rn bash -eu -c '
ip link set lo up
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
for _ in $(seq 50); do ip link show veth-h | grep -q "state UP" && break; sleep 0.1; done
exec "$@"' netns "$@"
