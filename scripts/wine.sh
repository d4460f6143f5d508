#!/usr/bin/env bash
# Runs a Windows program under Debian's wine64, quietly and without a display: in the prefix
# named by WINEPREFIX, or in one of the user's own in the temporary directory. A new prefix is
# made once, before the first program, however many start at the same time.
set -euo pipefail
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/torv-wine-$(id -u)}
# No Mono, no Gecko: a console program needs neither, and nothing is downloaded.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init >/dev/null 2>&1 </dev/null || true
    ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
