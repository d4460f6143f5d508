#!/usr/bin/env bash
# Builds the default and the sanitizer presets and runs the whole suite in both; builds the
# Release configuration too, whose optimiser warns where the others do not.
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
