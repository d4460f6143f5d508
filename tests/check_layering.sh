#!/bin/sh
# The system's modules include no Linux or POSIX header: they reach the host through src/platform.
# The simulated phone reads nothing of the tool's code.
top=${1:-.}
status=0
hits=$(grep -rnE '#include <(unistd|fcntl|termios|poll|signal|dirent|langinfo|pthread)\.h>|#include <(sys|asm|linux)/' \
    "$top/src/driver" "$top/src/config" "$top/src/link" "$top/src/trace" "$top/src/files" \
    "$top/src/boot" "$top/src/update" "$top/src/service" "$top/src/data" 2>/dev/null)
if [ -n "$hits" ]; then
    echo "system modules include host headers:"
    echo "$hits"
    status=1
fi
# Nor do they reach the hosts behind the platform (the entry point alone wires them).
hits=$(grep -rn '#include "platform/host/' \
    "$top/src/driver" "$top/src/config" "$top/src/link" "$top/src/trace" "$top/src/files" \
    "$top/src/boot" "$top/src/update" "$top/src/service" "$top/src/data" 2>/dev/null |
    grep -v '/src/driver/main.cpp:')
if [ -n "$hits" ]; then
    echo "system modules include host headers of the platform:"
    echo "$hits"
    status=1
fi
if [ -d "$top/src/sim" ]; then
    hits=$(grep -rnE '#include "(driver|config|link|trace|files|boot|update|service|data)/' "$top/src/sim")
    if [ -n "$hits" ]; then
        echo "the simulated phone includes the tool's code:"
        echo "$hits"
        status=1
    fi
fi
exit $status
