#!/bin/sh
# The layering check refuses includes its table does not allow: each planted include, alone in a
# tree with the project's table, must fail the check with a line naming it; a tree of allowed
# includes passes.
check=$(dirname "$0")/check_layering.sh
table=$1/src/layers.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

plant() {  # plant FILE INCLUDE EXPECTED-STATUS
    rm -rf "$work/src"
    mkdir -p "$work/src/$(dirname "$1")"
    cp "$table" "$work/src/layers.txt"
    printf '#include "%s"\n' "$2" >"$work/src/$1"
    out=$(sh "$check" "$work" 2>&1)
    got=$?
    if [ "$got" -ne "$3" ]; then
        echo "FAIL: $1 including $2: status $got, expected $3"
        echo "$out"
        status=1
    elif [ "$3" -ne 0 ] && ! printf '%s' "$out" | grep -q "src/$1:1: .*$2"; then
        echo "FAIL: $1 including $2: the check does not name it"
        echo "$out"
        status=1
    fi
}

plant link/uart.cpp files/xbi.h 1             # the update link below the file readers
plant trace/trace.cpp link/uart.h 1           # the trace below the link it records
plant service/kdl.cpp boot/boot_blocks.h 1    # the service bus below the boot
plant update/steps.cpp boot/plix_boot.h 1     # the update steps below the boot
plant runtime/report.cpp config/settings.h 1  # run-wide services below the settings
plant platform/pc.h runtime/format.h 1        # the platform knows no system module
plant sim/phone.cpp files/xbi.h 1             # the simulated phone reads none of the tool
plant driver/run.cpp platform/host/host.h 1   # only the entry point reaches the hosts
plant boot/x.cpp nowhere/x.h 1                # an include of no unit of the table
plant driver/main.cpp platform/host/host.h 0
plant boot/plix_step.cpp update/state.h 0
plant files/update_software.cpp link/protocol.h 0
exit $status
