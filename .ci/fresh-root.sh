#!/usr/bin/env bash
# A newcomer's first hour: a fresh Debian 12 root (debootstrap
# --variant=minbase, from the mirror this machine's apt uses) with git,
# ca-certificates and the C++ toolchain only, the project cloned into it
# (the committed HEAD), and the README's two commands run there as root, in
# order: ./demo.sh, then ./test.sh (FRESH_ROOT_COMMANDS="./test.sh ./demo.sh"
# tries the other order). Both install what they miss; both must
# pass, with no test skipped. The root and its mounts are gone at the end.
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
# shellcheck source=.ci/debian-root.sh
. .ci/debian-root.sh

if [ -z "${PELLOMAR_IN_OWN_MOUNTS:-}" ]; then
    # The mounts of the root live in a mount namespace of this stage alone.
    exec env PELLOMAR_IN_OWN_MOUNTS=1 unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d "${PELLOMAR_FRESH_DIR:-/var/tmp}/pellomar-fresh.XXXXXX")
root=$work/root
cleanup() {
    umount -R "$root" 2>/dev/null || true
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

start=$SECONDS
make_root "$root" git ca-certificates g++ cmake ninja-build libgtest-dev
echo "== fresh root: $((SECONDS - start)) s"
git clone -q --no-local "$src" "$root/root/pellomar"
# The root a mount of its own, as a container's is: the tests that make a
# private mount namespace (a small card of their own) then run there too.
# (In a plain chroot they are skipped, and say why.)
mount --bind "$root" "$root"
mount_kernel_fs "$root"

# As a new user would: a login shell of root's, in the clone.
# (A shared machine may cap the build's and the tests' parallel jobs.)
in_root() {
    local pass=()
    for v in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL; do
        [ -z "${!v:-}" ] || pass+=("$v=${!v}")
    done
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 "${pass[@]}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -lc "cd /root/pellomar && $1"
}
read -r -a commands <<<"${FRESH_ROOT_COMMANDS:-./demo.sh ./test.sh}"
for cmd in "${commands[@]}"; do
    start=$SECONDS
    echo "== in the fresh root: $cmd"
    in_root "$cmd" 2>&1 | tee -a "$work/out"
    echo "== in the fresh root: $cmd: $((SECONDS - start)) s"
done
# Everything the tests need is installed and allowed here: none may skip.
if grep -q '^skipped: ' "$work/out"; then
    echo "fresh-root: tests were skipped in the fresh root" >&2
    exit 1
fi
