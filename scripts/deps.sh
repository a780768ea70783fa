#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, but only those missing,
# so a machine that already has them does no network work.
#   scripts/deps.sh           what the build, the demos and the package need
#   scripts/deps.sh --tests   and what only the tests need (scripts/test.sh, CI)
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config gdb
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libcurl4-openssl-dev
  libcpp-httplib-dev nlohmann-json3-dev curl openssl time python3
  clang libclang-rt-14-dev
  libusb-1.0-0-dev umockdev libumockdev-dev iproute2
  dpkg-dev file man-db bash-completion lintian
  lpc21isp
  libhidapi-dev imx-usb-loader
  libczmq-dev libzmq3-dev python3-zmq
)
# The Ansible collection's tests: ansible-core, and sshd for the multihost test, which runs its
# own in network namespaces. updater itself needs neither.
TEST_PACKAGES=(ansible-core openssh-server)
case "${1:-}" in
  "") ;;
  --tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: scripts/deps.sh [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Installing openssh-server starts the system's sshd unless a policy says no; the tests want
  # only the program. A policy made here goes again when the install ends.
  if [[ " ${missing[*]} " == *" openssh-server "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 0755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq </dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
