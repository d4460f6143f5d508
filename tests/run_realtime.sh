#!/usr/bin/env bash
# A whole update in real time: phonesim on a pty, torv on its other end, an image of KB
# kilobytes (a V4 phone's, at 115200 baud); then the phone's flash is compared with the image.
# Prints torv's output, the times it took (wall and processor), and the limit the line rate
# sets.
# usage: run_realtime.sh TORV PHONESIM XBITOOL HEADER KB [PHONE-OPTION...]
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/scripts/demo/phonesim.sh"
torv=$1 phonesim=$2 xbitool=$3 header=$4 kb=$5
shift 5
blocks=$((kb * 16))
dir=$(mktemp -d)
phonesim_pid=""
cleanup() {
    [ -n "$phonesim_pid" ] && kill "$phonesim_pid" 2>/dev/null && wait "$phonesim_pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"
printf 'COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n' > TORV.INI
# Software that differs from block to block.
for i in $(seq 0 $((blocks - 1))); do printf '%064d' "$i"; done > software.bin
"$xbitool" build -o UPDATE.XBI --address 0x10000 "$header" software.bin >/dev/null

options="family=1,flash_dump=$dir/flash.bin"
for o in "$@"; do options="$options,$o"; done
start_phonesim "$phonesim" phonesim.log "$options"

TIMEFORMAT='%R %U %S'
set +e
{ time TORV_COM1=$pty NO_COLOR=1 TERM=dumb "$torv" /nocheck update.xbi > torv.out 2>&1; } 2> time.txt
status=$?
set -e
cat torv.out
sleep 0.3
kill "$phonesim_pid" 2>/dev/null || true
wait "$phonesim_pid" 2>/dev/null || true
phonesim_pid=""
if [ "$status" -ne 0 ]; then
    echo "torv ended with $status"
    tail -n 30 phonesim.log
    exit 1
fi
read -r wall user sys < time.txt
# The blocks of 69 bytes and an ACK each, 11 bits a character at 115200 baud.
awk -v w="$wall" -v u="$user" -v k="$sys" -v b="$blocks" 'BEGIN {
    limit = b * 70 * 11 / 115200
    printf "wall %.2f s, processor %.2f s (user %.2f, system %.2f); the line limit at 115200 8E1 is %.1f s\n",
           w, u + k, u, k, limit }'
"$xbitool" compare UPDATE.XBI flash.bin
