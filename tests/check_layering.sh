#!/bin/sh
# Checks the includes of src/ against the table of allowed arrows in src/layers.txt: every
# include of another unit must be one its row allows. Besides, the system's modules include no
# Linux or POSIX header: they reach the host through src/platform.
top=${1:-.}
table="$top/src/layers.txt"
status=0

fail() {
    echo "$1"
    echo "$2"
    status=1
}

[ -r "$table" ] || { echo "no table of allowed includes: $table"; exit 1; }

# Each include "unit/..." in src/, as: file, line, included path.
includes=$(cd "$top/src" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' \
    --include='*.h' --include='*.cpp' --include='*.inc' . | sed -E 's|^\./||')

hits=$(printf '%s\n' "$includes" | awk -v table="$table" '
    function unit_of(path,    best, key) {
        best = ""
        for (key in folder) {
            if (index(path, key "/") == 1 && length(key) > length(best)) best = key
        }
        return best
    }
    BEGIN {
        while ((getline line < table) > 0) {
            sub(/#.*/, "", line)
            if (line !~ /:/) continue
            key = line; sub(/:.*/, "", key); gsub(/[[:space:]]/, "", key)
            rest = line; sub(/^[^:]*:/, "", rest)
            if (key ~ /\.(h|cpp|inc)$/) file[key] = 1; else folder[key] = 1
            n = split(rest, names, /[[:space:]]+/)
            for (i = 1; i <= n; i++) if (names[i] != "") allowed[key, names[i]] = 1
        }
    }
    NF > 0 {
        # file:line:#include "path"
        src = $0; sub(/:.*/, "", src)
        rest = $0; sub(/^[^:]*:/, "", rest)
        lineno = rest; sub(/:.*/, "", lineno)
        path = rest; sub(/^[^"]*"/, "", path); sub(/".*/, "", path)
        from = unit_of(src)
        if (from == "") { print "src/" src ":" lineno ": not in the table: " path; next }
        to = unit_of(path)
        if (to == "") { print "src/" src ":" lineno ": includes an unknown unit: " path; next }
        if (to == from || allowed[from, to] || allowed[src, to]) next
        print "src/" src ":" lineno ": " from " may not include " to ": " path
    }')
[ -n "$hits" ] && fail "includes that src/layers.txt does not allow:" "$hits"

system="driver config link trace files boot update service data runtime"
dirs() {
    for d in "$@"; do
        [ -d "$top/src/$d" ] && printf '%s ' "$top/src/$d"
    done
    printf '%s' "$top/src/platform/.none"  # never empty, so that grep never reads its input
}
hits=$(grep -rnE '#include <(unistd|fcntl|termios|poll|signal|dirent|langinfo|pthread|windows|winsock2)\.h>|#include <(sys|asm|linux)/' \
    $(dirs $system) 2>/dev/null)
[ -n "$hits" ] && fail "system modules include host headers:" "$hits"
exit $status
