#!/bin/sh
# Includes run down only:
#   driver -> boot, update, service -> config, link, trace, files, data -> runtime -> platform
# The system's modules include no Linux or POSIX header: they reach the host through src/platform.
# The simulated phone reads nothing of the tool's code.
top=${1:-.}
status=0
system="driver config link trace files boot update service data runtime"

fail() {
    echo "$1"
    echo "$2"
    status=1
}

dirs() {
    for d in "$@"; do
        [ -d "$top/src/$d" ] && printf '%s ' "$top/src/$d"
    done
    printf '%s' "$top/src/platform/.none"  # never empty, so that grep never reads its input
}

hits=$(grep -rnE '#include <(unistd|fcntl|termios|poll|signal|dirent|langinfo|pthread)\.h>|#include <(sys|asm|linux)/' \
    $(dirs $system) 2>/dev/null)
[ -n "$hits" ] && fail "system modules include host headers:" "$hits"

# Nor do they reach the hosts behind the platform (the entry point alone wires them).
hits=$(grep -rn '#include "platform/host/' $(dirs $system) 2>/dev/null | grep -v '/src/driver/main.cpp:')
[ -n "$hits" ] && fail "system modules include host headers of the platform:" "$hits"

# The platform knows nothing of the system.
hits=$(grep -rnE '#include "(driver|config|link|trace|files|boot|update|service|data|runtime|sim)/' \
    "$top/src/platform")
[ -n "$hits" ] && fail "the platform includes the system:" "$hits"

# The run-wide services sit below every system module.
hits=$(grep -rnE '#include "(driver|config|link|trace|files|boot|update|service|data)/' "$top/src/runtime")
[ -n "$hits" ] && fail "the run-wide services include system modules above them:" "$hits"

# Settings, update link, trace, files and phone code sit below the phone's steps and the run.
hits=$(grep -rnE '#include "(driver|boot|update|service)/' $(dirs config link trace files data) 2>/dev/null)
[ -n "$hits" ] && fail "modules below the phone's steps include modules above them:" "$hits"

# Boot, update steps and service link sit below the run.
hits=$(grep -rn '#include "driver/' $(dirs boot update service) 2>/dev/null)
[ -n "$hits" ] && fail "boot, update or service modules include the run:" "$hits"

if [ -d "$top/src/sim" ]; then
    hits=$(grep -rnE '#include "(driver|config|link|trace|files|boot|update|service|data|runtime)/' "$top/src/sim")
    [ -n "$hits" ] && fail "the simulated phone includes the tool's code:" "$hits"
fi
exit $status
