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
# trace file for the hotline. The simulated phone cannot be switched on over its service bus
# yet, so the run does not ask for the test after the update.
printf 'COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\nTRACEMODUS = TO_FILE\nTRACELEVEL = 2\nTRACEGROUP = 255\n' \
    > TORV.INI

# A demonstration image: 512 KB of software for a V4 phone, built with xbitool.
head -c 524288 /dev/urandom > demo.bin
"$bin/tools/xbitool/xbitool" build -o DEMO.XBI --address 0x10000 \
    "$top/scripts/demo/demo-header.txt" demo.bin
"$bin/tools/xbitool/xbitool" info DEMO.XBI | sed -n '1,2p'

phone="family=1,flash_dump=$demo/flash.bin"
if [ "$real_time" -eq 1 ]; then
    # The phone on a pty in real time: phonesim prints the pty's name, then what the phone does.
    "$bin/tools/phonesim/phonesim" --restart=0 "$phone" > phonesim.log 2>&1 &
    phonesim_pid=$!
    pty=""
    for _ in $(seq 50); do
        pty=$(sed -n 's/^phonesim: .* on \(\/dev\/[^ ]*\)$/\1/p' phonesim.log | head -n 1)
        [ -n "$pty" ] && break
        sleep 0.1
    done
    if [ -z "$pty" ]; then
        cat phonesim.log
        echo "phonesim did not start" >&2
        exit 1
    fi
    com1=$pty
else
    com1="sim:$phone"
fi

echo "+ TORV_COM1=$com1 torv /nocheck demo $*"
set +e
TMP="$demo" TORV_COM1=$com1 "$bin/torv" /nocheck demo "$@"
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
    "$bin/tools/trcdump/trcdump" "$demo/trace00.trc" | head -n 12
fi
[ "$status" -ne 0 ] && exit "$status"
exit "$compare"
