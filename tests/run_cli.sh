#!/bin/sh
# Runs a command and checks its exit status and that its output (both streams) holds each text.
# usage: run_cli.sh STATUS TEXT... -- COMMAND [ARGUMENT...]
expected=$1
shift
texts=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    texts="$texts$1
"
    shift
done
shift
out=$("$@" 2>&1)
status=$?
if [ "$status" -ne "$expected" ]; then
    printf 'exit status %s, expected %s\n%s\n' "$status" "$expected" "$out"
    exit 1
fi
printf '%s' "$texts" | while IFS= read -r text; do
    if ! printf '%s\n' "$out" | grep -qF -- "$text"; then
        printf 'output lacks: %s\n%s\n' "$text" "$out"
        exit 1
    fi
done
