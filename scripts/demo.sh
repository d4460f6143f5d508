#!/usr/bin/env bash
# Sets up and builds torv and its tools, makes a demonstration XBI image, and runs torv on it
# against the simulated phone, as a technician would start it. Extra arguments go to torv.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target torv xbitool trcdump
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cd "$demo"

# The settings a technician's installation would have: the phone on COM1, English texts, and a
# trace file for the hotline.
printf 'COM = 1\nLANGUAGE = ENGLISH\nTRACEMODUS = TO_FILE\nTRACELEVEL = 2\nTRACEGROUP = 255\n' > TORV.INI

# A demonstration image: 16 KB of software for a V4 phone, built with xbitool.
head -c 16384 /dev/zero | tr '\0' '\125' > demo.bin
"$top/build/default/tools/xbitool/xbitool" build -o DEMO.XBI --address 0x10000 \
    "$top/scripts/demo/demo-header.txt" demo.bin
"$top/build/default/tools/xbitool/xbitool" info DEMO.XBI | sed -n '1,2p'

echo "+ TORV_COM1=sim:family=1 torv demo $*"
set +e
TMP="$demo" TORV_COM1=sim:family=1 "$top/build/default/torv" demo "$@"
status=$?
set -e
echo "torv ended with exit code $status"
if [ -f "$demo/trace00.trc" ]; then
    echo "+ trcdump trace00.trc (first records)"
    "$top/build/default/tools/trcdump/trcdump" "$demo/trace00.trc" | head -n 12
fi
exit "$status"
