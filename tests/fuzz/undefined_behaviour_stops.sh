#!/bin/sh
# Builds a fuzz target that overflows a signed integer with the fuzz targets' sanitizer flags
# and runs it on that input without UBSAN_OPTIONS: the run must end with an error.
# Arguments: compiler, sanitizer flag, no-recover flag, source, binary.
set -u
compiler=$1 sanitize=$2 no_recover=$3 source=$4 binary=$5
"$compiler" -std=c++20 -g $sanitize $no_recover "$source" -o "$binary" || exit 2
input="$binary.input"
printf '!' >"$input"
unset UBSAN_OPTIONS
output=$("$binary" -runs=1 "$input" 2>&1)
status=$?
rm -f "$input"
case $output in
*"runtime error"*) ;;
*) echo "no undefined behaviour reported:"; echo "$output"; exit 1 ;;
esac
if [ "$status" -eq 0 ]; then
    echo "the fuzzer went on past undefined behaviour (status 0):"
    echo "$output"
    exit 1
fi
echo "stopped with status $status"
