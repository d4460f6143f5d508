#!/usr/bin/env bash
# Runs a Windows program under Debian's wine64, quietly and without a display: in the prefix
# named by WINEPREFIX, or in one of the user's own in the temporary directory. A new prefix is
# made once, before the first program, however many start at the same time. The Wine server and
# Wine's own services are started apart from the caller (their own session, no terminal, no
# streams of the caller's), so that a test's pipes end with its program and a pty that a program
# opens never becomes the server's terminal.
#
# Wine's programs run without address space randomisation. Debian's wine64 has no preloader to
# hold the low addresses free, and Wine maps the shared user data at the fixed address 7FFE0000h;
# a randomised program break lands anywhere in the gigabyte above the loader, and about one start
# in four thousand found its heap there: Wine then ended with status 1 before the program ran,
# and said nothing with WINEDEBUG=-all. Without randomisation the heap begins just above the
# loader at 7D005000h. The setting passes to every process a program starts.
set -euo pipefail
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=$(dirname "$wine")/wineserver64
[ -x "$server" ] || server=$(command -v wineserver64 || command -v wineserver)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/torv-wine-$(id -u)}
# No Mono, no Gecko: a console program needs neither, and nothing is downloaded.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
fixed=(setarch "$(uname -m)" --addr-no-randomize)
# Where a sandbox forbids it, Wine starts as the kernel places it.
"${fixed[@]}" true 2>/dev/null || fixed=()
mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock 9
    if ! "$server" -k0 2>/dev/null; then
        (setsid "$server" -p60 </dev/null >/dev/null 2>&1 9>&- &)
        init=""
        [ -f "$WINEPREFIX/system.reg" ] || init=--init
        "${fixed[@]}" "$wine" wineboot $init </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$WINEPREFIX.lock"
exec "${fixed[@]}" "$wine" "$@"
