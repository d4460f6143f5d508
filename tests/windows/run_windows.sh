#!/usr/bin/env bash
# torv.exe under Wine as a technician runs it, each run in a fresh directory with its TORV.INI
# and an image that xbitool.exe builds; the phone's flash is compared with the image afterwards.
#   run_windows.sh sim     TORV XBITOOL HEADER
#       the simulated phone in virtual time (TORV_COM1=sim:...)
#   run_windows.sh rfc2217 TORV XBITOOL HEADER KB PHONESIM
#       phonesim --rfc2217 (a Linux process) over the network, in real time, with the phone
#       checks and the switch-on test
#   run_windows.sh pty     TORV XBITOOL HEADER KB PHONESIM
#       phonesim on a pty that a Wine COM port (dosdevices/com45) names, /nocheck; during the
#       transfer a second torv.exe finds the port busy, and a third one a port that is not there
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine="$here/../../scripts/wine.sh"
mode=$1 torv=$2 xbitool=$3 header=$4
kb=${5:-4}
phonesim=${6:-}
: "${WINEPREFIX:?the tests run in a Wine prefix of their own}"
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"
switch_on=NO
[ "$mode" = rfc2217 ] && switch_on=YES
printf 'COM = 1\r\nLANGUAGE = ENGLISH\r\nSWITCH_ON = %s\r\n' "$switch_on" > TORV.INI
for i in $(seq 0 $((kb * 16 - 1))); do printf '%064d' "$i"; done > software.bin
"$wine" "$xbitool" build -o update.xbi --address 0x10000 "$header" software.bin >/dev/null
export NO_COLOR=1 TERM=dumb TORV_COM2=none TORV_COM3=none TORV_COM4=none

fail() {
    echo "$1"
    shift
    for f in "$@"; do echo "--- $f"; tail -n 40 "$f"; done
    exit 1
}
# expect FILE TEXT...: the file holds every text.
expect() {
    local file=$1
    shift
    for text in "$@"; do
        grep -qF -- "$text" "$file" || fail "$file lacks: $text" "$file"
    done
}
# start_phonesim [--rfc2217=0]: phonesim in the background; `served` is the pty or the address.
start_phonesim() {
    "$phonesim" --restart=0 "$@" "family=1,erase_area_ms=50,flash_dump=$dir/flash.bin" \
        > phonesim.log 2>&1 &
    pids+=($!)
    served=""
    for _ in $(seq 100); do
        served=$(sed -n 's/^phonesim: .* on \([^ ]*\)$/\1/p' phonesim.log | head -n 1)
        [ -n "$served" ] && return 0
        sleep 0.05
    done
    fail "phonesim did not start" phonesim.log
}
compare_flash() {
    "$wine" "$xbitool" compare update.xbi flash.bin > compare.out 2>&1 || fail "xbitool compare failed" compare.out
    cat compare.out
}

case "$mode" in
    sim)
        status=0
        TORV_COM1=sim:family=1,flash_dump=flash.bin "$wine" "$torv" /nocheck update.xbi \
            < /dev/null > torv.out 2>&1 || status=$?
        [ "$status" -eq 0 ] || fail "torv.exe ended with $status" torv.out
        expect torv.out "torv: COM1 is a simulated phone (sim:family=1,flash_dump=flash.bin)" \
            "update.xbi from 12.03.01 at 10:20:30 will be updated" "statistic-data" "run-time:"
        compare_flash
        # As the zip has them, side by side: xbitool.exe bundles the torv.exe beside it, and the
        # updater it makes updates the phone without a file.
        mkdir unzipped
        cp "$torv" "$xbitool" unzipped/
        "$wine" unzipped/xbitool.exe bundle -o updater.exe update.xbi > bundle.out 2>&1 ||
            fail "xbitool.exe bundle without --torv failed" bundle.out
        rm flash.bin
        status=0
        TORV_COM1=sim:family=1,flash_dump=flash.bin "$wine" ./updater.exe /nocheck \
            < /dev/null > updater.out 2>&1 || status=$?
        [ "$status" -eq 0 ] || fail "the bundled updater ended with $status" updater.out
        expect updater.out "statistic-data" "run-time:"
        compare_flash
        ;;
    rfc2217)
        start_phonesim --rfc2217=0
        status=0
        TORV_COM1=$served "$wine" "$torv" update.xbi < /dev/null > torv.out 2>&1 || status=$?
        [ "$status" -eq 0 ] || fail "torv.exe ended with $status" torv.out phonesim.log
        expect torv.out "tested:  100%" "updating the software with 115.0 kBd" "statistic-data" \
            "switching on mobile, testing ..." "software-update was successfully done"
        expect phonesim.log "got      ignition pulse" "stage    boot-strap loader" "sent     statistics"
        compare_flash
        ;;
    pty)
        start_phonesim
        ln -sfn "$served" "$WINEPREFIX/dosdevices/com45"
        rm -f "$WINEPREFIX/dosdevices/com42"
        TORV_COM1=COM45 "$wine" "$torv" /nocheck update.xbi < /dev/null > torv.out 2>&1 &
        torv_pid=$!
        pids+=("$torv_pid")
        for _ in $(seq 400); do
            grep -q "transmitting mobile-data" torv.out && break
            sleep 0.05
        done
        # The port is in use (held from the first open to the last close, the transfer in
        # between): the second program finds it busy.
        status=0
        TORV_COM1=COM45 "$wine" "$torv" /nocheck update.xbi < /dev/null > busy.out 2>&1 || status=$?
        [ "$status" -eq 209 ] || fail "torv.exe on a busy port ended with $status" busy.out
        expect busy.out "sorry, COM 1 is not available on this PC !" \
            "torv: COM1: cannot open COM45: busy; another program holds it"
        # No port of that name.
        status=0
        TORV_COM1=COM42 "$wine" "$torv" /nocheck update.xbi < /dev/null > missing.out 2>&1 || status=$?
        [ "$status" -eq 209 ] || fail "torv.exe on a missing port ended with $status" missing.out
        expect missing.out "sorry, COM 1 is not available on this PC !" \
            "torv: COM1: cannot open COM42: no such device"
        status=0
        wait "$torv_pid" || status=$?
        [ "$status" -eq 0 ] || fail "torv.exe on COM45 ended with $status" torv.out phonesim.log
        expect torv.out "updating the software with 115.0 kBd" "statistic-data"
        compare_flash
        ;;
    *)
        echo "unknown mode $mode" >&2
        exit 2
        ;;
esac
