#!/usr/bin/env bash
# Builds the default and the sanitizer presets and runs the whole suite in both; builds the
# Release configuration too, whose optimiser warns where the others do not; then builds the
# windows preset (MinGW-w64) and runs its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for preset in default asan; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --timeout 600
done
echo "== release (built, not run)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

# Windows: the cross build, its tests under Wine in a fresh prefix of its own, without a display.
echo "== windows (MinGW-w64, tests under Wine)"
windows_start=$(date +%s)
wine_home=$(mktemp -d)
trap 'WINEPREFIX="$wine_home/prefix" /usr/lib/wine/wineserver64 -k 2>/dev/null || true; rm -rf "$wine_home"' EXIT
export WINEPREFIX="$wine_home/prefix" WINEDEBUG=-all
unset DISPLAY
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs" --timeout 600
echo "windows leg: $(( $(date +%s) - windows_start )) s"
