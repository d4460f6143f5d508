#!/usr/bin/env bash
# Sets up and builds torv and its tools, makes a demonstration XBI image, updates a simulated
# phone with it as a technician would, and shows that the phone's flash then holds the image.
#
#   ./scripts/demo.sh               the simulated phone inside torv, in virtual time
#   ./scripts/demo.sh --real-time   the simulated phone in phonesim on a pty, in real time
#   ./scripts/demo.sh --station N   N simulated phones at once with torv-station (with
#                                   --real-time as well: N phonesims on ptys)
#
# Further arguments go to torv.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
real_time=0
station=0
while [ $# -gt 0 ]; do
    case "$1" in
    --real-time) real_time=1; shift ;;
    --station)
        station=${2:-}
        case "$station" in
        '' | *[!0-9]* | 0) echo "demo.sh: --station takes a number of phones (1 or more)" >&2; exit 2 ;;
        esac
        shift 2 ;;
    *) break ;;
    esac
done
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" \
    --target torv xbitool trcdump phonesim torv-station
bin=$top/build/default
demo=$(mktemp -d)
phonesim_pid=""
phonesim_pids=()
cleanup() {
    for pid in $phonesim_pid "${phonesim_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$demo"
}
trap cleanup EXIT
cd "$demo"

# The settings a technician's installation would have: the phone on COM1, English texts, and a
# trace file for the hotline. In virtual time torv checks the phone over its service bus before
# the update (switching it on through the ignition line) and tests it afterwards. A pty carries
# no DTR, so that nothing can switch the phone in phonesim on: the real-time run leaves both out.
checks=""
switch_on=YES
if [ "$real_time" -eq 1 ]; then
    checks="/nocheck"
    switch_on=NO
fi
printf 'COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = %s\nTRACEMODUS = TO_FILE\nTRACELEVEL = 2\nTRACEGROUP = 255\n' \
    "$switch_on" > TORV.INI

# A demonstration image: 512 KB of software for a V4 phone, built with xbitool.
head -c 524288 /dev/urandom > demo.bin
# The software's own information where the simulated phone reads it (date and time at 07FF00h,
# the project at 07FF70h, the version at 07FF80h; the image starts at 10000h), so that the phone
# reports the new software when it is switched on after the update.
info() { dd of=demo.bin bs=1 seek=$(($1 - 0x10000)) conv=notrunc status=none; }
printf '12.03.0110:20:30' | info 0x07FF00
{ printf 'S25'; head -c 13 /dev/zero; } | info 0x07FF70
printf '\052' | info 0x07FF80
"$bin/tools/xbitool/xbitool" build -o DEMO.XBI --address 0x10000 \
    "$top/scripts/demo/demo-header.txt" demo.bin
"$bin/tools/xbitool/xbitool" info DEMO.XBI | sed -n '1,2p'

if [ "$station" -gt 0 ]; then
    # A bench: V4 phones of both families, each updated by its own torv in a folder of its own,
    # where the phone writes its flash.
    ports=()
    flashes=()
    for i in $(seq "$station"); do
        family=$((1 + (i - 1) % 2))
        if [ "$real_time" -eq 1 ]; then
            . "$top/scripts/demo/phonesim.sh"
            start_phonesim "$bin/tools/phonesim/phonesim" "phonesim$i.log" \
                "family=$family,flash_dump=$demo/flash$i.bin"
            phonesim_pids+=("$phonesim_pid")
            phonesim_pid=""
            ports+=("$pty")
            flashes+=("$demo/flash$i.bin")
        else
            # The run's working folder is the phone's: flash.bin lands there.
            ports+=("sim:family=$family,flash_dump=flash.bin")
        fi
    done
    echo "+ torv-station --torv torv --dir bench --json bench.json DEMO.XBI ${ports[*]} -- $checks $*"
    set +e
    # shellcheck disable=SC2086 # $checks is one word or none
    "$bin/tools/station/torv-station" --torv "$bin/torv" --dir bench --json bench.json DEMO.XBI \
        "${ports[@]}" -- $checks "$@"
    status=$?
    set -e
    echo "torv-station ended with exit status $status"
    sleep 0.5
    compare=0
    if [ "$real_time" -eq 0 ]; then
        flashes=(bench/*/flash.bin)
    fi
    for flash in "${flashes[@]}"; do
        echo "+ xbitool compare DEMO.XBI $flash"
        "$bin/tools/xbitool/xbitool" compare DEMO.XBI "$flash" || compare=$?
    done
    [ "$status" -ne 0 ] && exit "$status"
    exit "$compare"
fi

phone="family=1,flash_dump=$demo/flash.bin"
if [ "$real_time" -eq 1 ]; then
    # The phone on a pty in real time: phonesim prints the pty's name, then what the phone does.
    . "$top/scripts/demo/phonesim.sh"
    start_phonesim "$bin/tools/phonesim/phonesim" phonesim.log "$phone"
    com1=$pty
else
    com1="sim:$phone"
fi

echo "+ TORV_COM1=$com1 torv $checks demo $*"
set +e
# shellcheck disable=SC2086 # $checks is one word or none
TMP="$demo" TORV_COM1=$com1 "$bin/torv" $checks demo "$@"
status=$?
set -e
echo "torv ended with exit status $status"

if [ -n "$phonesim_pid" ]; then
    # The phone writes its flash when the update ends; give it a moment, then put it away.
    sleep 0.5
    kill "$phonesim_pid" 2>/dev/null || true
    wait "$phonesim_pid" 2>/dev/null || true
    phonesim_pid=""
    echo "+ phonesim: the last events"
    tail -n 6 phonesim.log
fi
echo "+ xbitool compare DEMO.XBI flash.bin (the phone's flash, written by the phone)"
compare=0
"$bin/tools/xbitool/xbitool" compare DEMO.XBI flash.bin || compare=$?
if [ -f "$demo/trace00.trc" ]; then
    echo "+ trcdump trace00.trc (first records)"
    # sed reads the whole listing: trcdump never meets a closed pipe (status 141 with pipefail).
    "$bin/tools/trcdump/trcdump" "$demo/trace00.trc" | sed -n '1,12p'
fi
[ "$status" -ne 0 ] && exit "$status"
exit "$compare"
