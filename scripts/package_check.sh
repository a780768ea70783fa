#!/usr/bin/env bash
# Builds the Debian package and checks it as an operator would meet it: lintian finds no
# error, and the program, its man page, its completion and the Ansible collection work from the
# unpacked package.
# Usage: scripts/package_check.sh [build-dir]   (default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
bash "$root/scripts/package.sh" "$dir"

debs=("$dir"/updater_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then echo "expected one package in $dir, got: ${debs[*]}"; exit 1; fi
deb=${debs[0]}
echo "-- $(basename "$deb"): $(dpkg-deb -f "$deb" Package Version Architecture Depends | tr '\n' ' ')"

# Runtime dependencies come from dpkg-shlibdeps, not from a hand-written list.
dpkg-deb -f "$deb" Depends | grep -q 'libcurl' || { echo "Depends lacks the shared libraries"; exit 1; }

echo "-- lintian"
lintian --fail-on error "$deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"

# Only the program goes into bin/: the stand-ins are never packaged.
[ "$(ls "$scratch/usr/bin")" = updater ] || { echo "unexpected programs: $(ls "$scratch/usr/bin")"; exit 1; }

echo "-- updater -h from the package"
"$scratch/usr/bin/updater" -h >"$scratch/out" 2>"$scratch/err"
grep -q '^Updater (Version: ' "$scratch/out"
grep -q 'Application Usage:' "$scratch/err"

echo "-- man -l on the packaged page"
MANWIDTH=80 man --warnings -l "$scratch/usr/share/man/man1/updater.1.gz" >"$scratch/page" 2>"$scratch/man-err"
if [ -s "$scratch/man-err" ]; then cat "$scratch/man-err"; exit 1; fi
grep -q 'discover, update and recover Tessaloom modules' "$scratch/page"

echo "-- bash completion from the package"
completions=$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  source "$1"
  COMP_LINE="updater -t "; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(updater -t ""); COMP_CWORD=2
  _updater updater "" -t
  echo "${COMPREPLY[*]}"' bash "$scratch/usr/share/bash-completion/completions/updater")
[ "$completions" = "USB TCPIP RECOVER" ] || { echo "completion of -t gave: $completions"; exit 1; }

echo "-- the Ansible collection from the package, where Debian's Ansible looks"
collections="$scratch/usr/share/ansible/collections"
[ -f "$collections/ansible_collections/marlovex/tessaloom/galaxy.yml" ] || { echo "the collection is not packaged"; exit 1; }
if command -v ansible-doc >/dev/null; then
  for module in discover firmware; do
    ANSIBLE_COLLECTIONS_PATH="$collections" ANSIBLE_HOME="$scratch/ansible-home" \
      ansible-doc "marlovex.tessaloom.$module" >"$scratch/doc"
    grep -q "^> MARLOVEX.TESSALOOM.${module^^} " "$scratch/doc" || { echo "ansible-doc shows no $module"; exit 1; }
  done
else
  echo "(ansible-doc is not installed here: scripts/deps.sh --tests brings it)"
fi

echo "-- package checked"
