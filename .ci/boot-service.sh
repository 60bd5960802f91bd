#!/usr/bin/env bash
# The service tried without an adapter, under a booted systemd: the amd64
# packages (from .ci/check-packages: the product and pellomar-ecusim, which
# brings the simulated ECU and its units) installed into a fresh Debian 12 root
# (debootstrap --variant=minbase with systemd, from the mirror this
# machine's apt uses), booted with systemd-nspawn --boot; at the end of the
# boot .ci/try-service.sh runs in it and powers it off. Run as root.
#
# Usage: .ci/boot-service.sh [DEB [ECUSIM_DEB]]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=.ci/debian-root.sh
. .ci/debian-root.sh
version=$(sed -n 's/^project(Pellomar VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$(realpath "${1:-build/packages/pellomar_${version}_amd64.deb}")
ecusim_deb=$(realpath "${2:-$(dirname "$deb")/pellomar-ecusim_${version}_amd64.deb}")
for f in "$deb" "$ecusim_deb"; do
    [ -f "$f" ] || { echo "boot-service: no $f (run .ci/check-packages first)" >&2; exit 1; }
done

if [ -z "${PELLOMAR_IN_OWN_MOUNTS:-}" ]; then
    exec env PELLOMAR_IN_OWN_MOUNTS=1 unshare --mount --propagation private "$0" "$@"
fi
work=$(mktemp -d "${PELLOMAR_FRESH_DIR:-/var/tmp}/pellomar-boot.XXXXXX")
root=$work/root
cleanup() {
    umount "$root/proc" 2>/dev/null || true
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

start=$SECONDS
make_root "$root" systemd systemd-sysv dbus libtomlplusplus3 libmicrohttpd12 libncursesw6
echo "== fresh root with systemd: $((SECONDS - start)) s"
# (Kept in /root: the check installs it again, as an upgrade.)
cp "$deb" "$root/root/pellomar.deb"
cp "$ecusim_deb" "$root/root/pellomar-ecusim.deb"
mount -t proc proc "$root/proc"
chroot "$root" dpkg -i /root/pellomar.deb /root/pellomar-ecusim.deb
umount "$root/proc"
rm -f "$root/etc/machine-id"
systemd-machine-id-setup --root="$root" >/dev/null

# The check, at the end of the boot; its log and exit status stay in the
# root for this script to read once the container has powered off.
install -m 755 .ci/try-service.sh "$root/root/try-service.sh"
cat >"$root/etc/systemd/system/try-service.service" <<'UNIT'
[Unit]
Description=CI: pellomar.service tried against ecusim
After=multi-user.target

[Service]
Type=oneshot
TimeoutStartSec=10min
ExecStart=/root/try-service.sh
StandardOutput=file:/root/try-service.log
StandardError=inherit
ExecStopPost=/bin/sh -c 'echo "$EXIT_STATUS" >/root/try-service.status; systemctl --no-block poweroff'

[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/try-service.service \
    "$root/etc/systemd/system/multi-user.target.wants/try-service.service"

start=$SECONDS
echo "== systemd-nspawn --boot"
boot_status=0
timeout 900 systemd-nspawn --boot --directory="$root" --register=no --keep-unit \
    --console=pipe --quiet >"$work/console.log" 2>&1 </dev/null || boot_status=$?
cat "$root/root/try-service.log" 2>/dev/null || true
echo "== booted, tried and powered off: $((SECONDS - start)) s"
status=$(cat "$root/root/try-service.status" 2>/dev/null || echo none)
if [ "$status" != 0 ]; then
    echo "boot-service: the check ended with '$status' (systemd-nspawn: $boot_status)" >&2
    tail -n 30 "$work/console.log" >&2
    exit 1
fi
