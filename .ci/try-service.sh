#!/usr/bin/env bash
# Inside a booted Debian 12 with the packages installed (.ci/boot-service.sh
# runs it at the end of the boot): the README's "Trying the service without
# an adapter" step by step, then checks that the service records from
# ecusim, that its journal holds text lines as they happen, that the
# watchdog holds it for a minute (no restart), that it stops cleanly, and
# that a member of the group pellomar copies the recordings off and they
# verify; and that an upgrade restarts it. Beside it, the web page's unit:
# ready under its watchdog, its listing and live events on loopback, and
# the README's drop-in for the Wi-Fi, where the access key is asked for.
set -euo pipefail
fail() {
    echo "FAIL: $*"
    systemctl status --no-pager pellomar ecusim || true
    journalctl --no-pager -u pellomar -u ecusim | tail -n 40 || true
    exit 1
}
show() { systemctl show -p "$1" --value "${2:-pellomar}"; }
# An HTTP/1.0 GET on the board's web page: status line, headers and body.
http() {
    exec 3<>/dev/tcp/127.0.0.1/8080
    printf 'GET %s HTTP/1.0\r\nHost: board\r\n\r\n' "$1" >&3
    cat <&3
    exec 3<&-
}

echo "== the README's recipe"
set -x
cp /usr/share/doc/pellomar-ecusim/examples/ecusim.service /etc/systemd/system/
mkdir -p /etc/systemd/system/pellomar.service.d
cp /usr/share/doc/pellomar-ecusim/examples/ecusim.conf /etc/systemd/system/pellomar.service.d/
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

echo "== the web page beside the logger"
[ "$(show ActiveState pellomar-web)" = active ] || fail "pellomar-web is not active"
[ "$(show NRestarts pellomar-web)" = 0 ] || fail "pellomar-web restarted"
echo "pellomar-web: $(show StatusText pellomar-web)"
[[ $(show StatusText pellomar-web) == serving\ 127.0.0.1:8080:\ * ]] ||
    fail "pellomar-web's status line: $(show StatusText pellomar-web)"
http / | grep -q 'ECUSIM-0001-.*(being recorded)' || fail "the web page lists no recording"
events=$(timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080
    printf "GET /live/events HTTP/1.0\r\n\r\n" >&3; cat <&3' | grep -c '^event: block' || true)
echo "live events in 3 s: $events"
[ "$events" -ge 5 ] || fail "only $events live events in 3 s"
mkdir -p /etc/systemd/system/pellomar-web.service.d
printf '[Service]\nExecStart=\nExecStart=/usr/bin/pellomar-web --listen 0.0.0.0:8080 /var/lib/pellomar\n' \
    >/etc/systemd/system/pellomar-web.service.d/listen.conf
systemctl daemon-reload
systemctl restart pellomar-web
http / | head -n 1 | grep -q ' 403 ' || fail "beyond loopback, no key: not 403"
http "/?key=$(cat /etc/pellomar/web-key)" | grep -q '^Set-Cookie: pellomar_key=' ||
    fail "beyond loopback, the key from /etc/pellomar/web-key is not taken"
rm -r /etc/systemd/system/pellomar-web.service.d
systemctl daemon-reload
systemctl restart pellomar-web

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
