#!/usr/bin/env bash
# Inside a booted Debian 12 with the package installed (.ci/boot-service.sh
# runs it at the end of the boot): the README's "Trying the service without
# an adapter" step by step, then checks that the service records from
# ecusim, that its journal holds text lines as they happen, that the
# watchdog holds it for a minute (no restart), that it stops cleanly, and
# that a member of the group pellomar copies the recordings off and they
# verify; and that an upgrade restarts it.
set -euo pipefail
fail() {
    echo "FAIL: $*"
    systemctl status --no-pager pellomar ecusim || true
    journalctl --no-pager -u pellomar -u ecusim | tail -n 40 || true
    exit 1
}
show() { systemctl show -p "$1" --value pellomar; }

echo "== the README's recipe"
set -x
cp /usr/share/doc/pellomar/examples/ecusim.service /etc/systemd/system/
mkdir -p /etc/systemd/system/pellomar.service.d
cp /usr/share/doc/pellomar/examples/ecusim.conf /etc/systemd/system/pellomar.service.d/
systemctl daemon-reload
systemctl start pellomar
set +x

echo "== the status line shows the recording"
status=
for _ in $(seq 120); do
    status=$(show StatusText)
    [[ $status == recording\ * ]] && break
    sleep 0.5
done
echo "StatusText=$status"
[[ $status =~ ^recording\ ECUSIM-0001-[0-9.-]+\.yurnlog:\ [0-9]+\ samples,\ [0-9.]+\ samples/s$ ]] ||
    fail "the status line does not show the recording"

echo "== the journal: text lines, there as they are printed"
journalctl --no-pager -u pellomar | tail -n 5
journalctl -u pellomar -o cat | grep -q '^creating yurnlog ECUSIM-0001-' ||
    fail "no 'creating yurnlog' line in the journal while recording"
if journalctl -u pellomar | grep -q 'blob data'; then fail "binary lines in the journal"; fi

echo "== the watchdog holds for a minute"
pid=$(show MainPID)
samples=${status#*: }
samples=${samples%% samples*}
sleep 65
echo "after a minute: MainPID $(show MainPID) (was $pid), NRestarts $(show NRestarts), $(show StatusText)"
[ "$(show ActiveState)" = active ] || fail "not active after a minute"
[ "$(show MainPID)" = "$pid" ] || fail "a new main process after a minute"
[ "$(show NRestarts)" = 0 ] || fail "restarted within a minute"
now=$(show StatusText)
now=${now#*: }
now=${now%% samples*}
[ "$now" -gt $((samples + 60 * 15)) ] || fail "$now samples after a minute, from $samples"

echo "== an upgrade restarts the running logger"
dpkg -i /root/pellomar.deb
[ "$(show ActiveState)" = active ] || fail "not active after the upgrade"
[ "$(show MainPID)" != "$pid" ] || fail "the old logger still runs after the upgrade"
for _ in $(seq 120); do
    [[ $(show StatusText) == recording\ * ]] && break
    sleep 0.5
done
echo "StatusText=$(show StatusText)"
[[ $(show StatusText) == recording\ * ]] || fail "not recording after the upgrade"

echo "== systemctl stop"
systemctl stop pellomar
[ "$(show Result)" = success ] || fail "Result=$(show Result)"
[ "$(show ExecMainStatus)" = 0 ] || fail "exit status $(show ExecMainStatus)"
journalctl --no-pager -u pellomar | tail -n 4

echo "== the owner copies the recordings off without root, and they verify"
useradd --create-home --groups pellomar owner
ls -l /var/lib/pellomar/
runuser -u owner -- sh -c 'mkdir -p ~/recordings && cp /var/lib/pellomar/*.yurnlog ~/recordings/ &&
    yurnlog verify ~/recordings/*.yurnlog'
echo "try-service: passed"
