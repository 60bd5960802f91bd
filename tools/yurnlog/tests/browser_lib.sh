# shellcheck shell=bash disable=SC2034,SC2154
# (SC2034, SC2154: chromium and python are its caller's to use, work and
# server its caller's to set.)
# Sourced by the scripts that drive headless Chromium (the report's and the
# web page's browser tests, docs/screenshot.sh): where chromium and python
# are, and the work folder and background server that end with the script.

# Sets chromium and python, or ends the script: status 77 (skipped) when
# there is no chromium, 1 when PELLOMAR_REQUIRE_BROWSER asks for one, as CI
# does.
browser_find() {
    chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
    if [ -z "$chromium" ]; then
        echo "no chromium on this machine (apt-get install chromium)"
        [ -n "${PELLOMAR_REQUIRE_BROWSER:-}" ] && exit 1
        exit 77
    fi
    python=${PYTHON:-$([ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)}
}

# The server started in the background (its pid in $server) is stopped and
# $work removed when the script ends, however it ends: trap browser_cleanup EXIT.
server=
browser_cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
