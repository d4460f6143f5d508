#!/usr/bin/env bash
# Sets up and builds torv and its tools, makes a demonstration XBI image, updates a simulated
# phone with it as a technician would, and shows that the phone's flash then holds the image.
#
#   ./scripts/demo.sh               the simulated phone inside torv, in virtual time
#   ./scripts/demo.sh --real-time   the simulated phone in phonesim on a pty, in real time
#
# Further arguments go to torv.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
real_time=0
if [ "${1:-}" = "--real-time" ]; then
    real_time=1
    shift
fi
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" \
    --target torv xbitool trcdump phonesim
bin=$top/build/default
demo=$(mktemp -d)
phonesim_pid=""
cleanup() {
    if [ -n "$phonesim_pid" ]; then
        kill "$phonesim_pid" 2>/dev/null || true
        wait "$phonesim_pid" 2>/dev/null || true
    fi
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
echo "torv ended with exit code $status"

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
