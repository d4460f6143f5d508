#!/usr/bin/env bash
# Sets up, builds and runs torv once, as a technician would start it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target torv
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
# The settings a technician's installation would have: the phone on COM1, English texts.
printf 'COM = 1\nLANGUAGE = ENGLISH\n' > TORV.INI
set +e
"$OLDPWD/build/default/torv" "$@"
status=$?
set -e
echo "torv ended with exit code $status"
