#!/usr/bin/env bash
# Installs the Debian packages of the named groups of packages.txt that are
# not installed yet: as root with apt-get (after apt-get update), through
# sudo for anyone else; without sudo it prints the one apt-get line that
# would do it and exits 1. A package of another architecture (NAME:armhf)
# adds its architecture first; one written NAME=COMMAND is not needed where
# COMMAND is on the PATH already (a node and npm from elsewhere).
#
# Usage: .ci/install-packages.sh GROUP...     (e.g. build demo tests)
set -euo pipefail
list="$(dirname "$0")/../packages.txt"

[ $# -gt 0 ] || { echo "usage: $0 GROUP..." >&2; exit 2; }
wanted=()
for group in "$@"; do
    line_found=
    while read -r name rest; do
        [ "$name" = "$group:" ] || continue
        line_found=1
        read -r -a words <<<"$rest"
        wanted+=("${words[@]}")
    done <"$list"
    [ -n "$line_found" ] || { echo "$0: no group '$group' in $list" >&2; exit 2; }
done

missing=()
archs=()
for p in "${wanted[@]}"; do
    case $p in
    *=*)
        command -v "${p#*=}" >/dev/null 2>&1 && continue
        p=${p%%=*}
        ;;
    esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
    missing+=("$p")
    case $p in
    *:*)
        a=${p##*:}
        if ! dpkg --print-foreign-architectures | grep -qx "$a" && [[ " ${archs[*]} " != *" $a "* ]]; then
            archs+=("$a")
        fi
        ;;
    esac
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "missing Debian packages (and no sudo); as root, run:" >&2
    for a in "${archs[@]}"; do echo "    dpkg --add-architecture $a && apt-get update" >&2; done
    echo "    apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "installing the missing Debian packages: ${missing[*]}"
for a in "${archs[@]}"; do
    echo "adding architecture $a"
    "${as_root[@]}" dpkg --add-architecture "$a"
done
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y --no-install-recommends "${missing[@]}"
