#!/usr/bin/env bash
# Builds the Debian package of the updater: installs what is missing, builds the program and
# runs CPack. Usage: scripts/package.sh [build-dir]   (default build/)
# The package is <build-dir>/updater_<version>_<arch>.deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
dir=${1:-$root/build}
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target updater
cd "$dir"
rm -f updater_*.deb
cpack -G DEB
