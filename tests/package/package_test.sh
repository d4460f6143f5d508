#!/bin/bash
# The Debian package, as a user gets it: cpack makes it from this build tree, dpkg-deb unpacks it
# into a directory of its own, and from there the installed programs answer --version and
# --help, the manual pages render, the completion completes, and torv and xbitool update the
# simulated phone. lintian finds no error in the package, its dependencies name the package of
# every library the programs link, and `cmake --install` installs the same files.
# usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    printf 'FAIL: %s\n' "$*"
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/cpack/torv_*.deb)
root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin

# Every library a program links comes with a package the .deb depends on.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for program in "$bin"/*; do
    for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        package=$(dpkg-query -S "*/$multiarch/$library" 2>/dev/null | head -n 1 | cut -d: -f1)
        [ -n "$package" ] || fail "$library of $program belongs to no package"
        [[ ", $depends" == *", $package "* || ", $depends," == *", $package,"* ]] ||
            fail "$program links $library of $package, which Depends does not name"
    done
done

# --version and --help before any settings file, on standard output, with status 0.
cd "$work"
version=$("$bin/torv" --version 2>/dev/null) || fail "torv --version ended with $?"
[[ $version == "torv V1.94 (release "* ]] || fail "torv --version: $version"
help=$(LC_ALL=C "$bin/torv" --help 2>/dev/null) || fail "torv --help ended with $?"
[[ $help == *"man torv"* ]] || fail "torv --help: $help"
# Each program has its manual page and its completion, and answers --help.
for program in "$bin"/*; do
    tool=${program##*/}
    "$program" --help >/dev/null || fail "$tool --help"
    [ -f "$root/usr/share/man/man1/$tool.1.gz" ] || fail "$tool has no manual page"
    [ -f "$root/usr/share/bash-completion/completions/$tool" ] || fail "$tool has no completion"
done

# Each manual page renders without a warning.
[ -f "$root/usr/share/man/man5/torv.ini.5.gz" ] || fail "no torv.ini(5)"
for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null) ||
        fail "man -l $page"
    [ -z "$warnings" ] || fail "man -l $page: $warnings"
done

# The completion, as bash-completion loads it for xbitool: a command, an option of torv, and
# none of trcdump's for "-H" (its --help has "--ids=LO[-HI]", which names no option).
completed=$(bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/usr/share/bash-completion/completions/xbitool"
    root=$1
    complete_word() {  # complete_word COMMAND WORD
        COMP_WORDS=("$1" "$2"); COMP_CWORD=1; COMP_LINE="$1 $2"; COMP_POINT=${#COMP_LINE}
        _torv_complete "$1" "$2" "$1"
        echo "[${COMPREPLY[*]}]"
    }
    complete_word xbitool ver
    complete_word torv /noc
    complete_word "$root/usr/bin/trcdump" -H' completion "$root")
[ "$completed" = $'[verify]\n[/nocheck]\n[]' ] || fail "completion: $completed"

# A whole update of the simulated phone with the installed torv and xbitool; the image is named
# by its absolute path.
mkdir "$work/run"
cd "$work/run"
printf 'COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n' >TORV.INI
printf 'software of the packaged programs\n' >software.bin
"$bin/xbitool" build -o demo.xbi --address 0x10000 "$source/scripts/demo/demo-header.txt" \
    software.bin >/dev/null || fail "xbitool build"
env -u KDLINI NO_COLOR=1 TERM=dumb TORV_COM1=sim:family=1,flash_dump=flash.bin \
    TORV_COM2=none TORV_COM3=none TORV_COM4=none "$bin/torv" /nocheck "$work/run/demo.xbi" \
    </dev/null >update.log 2>&1 || { cat update.log; fail "torv ended with $?"; }
grep -q "statistic-data" update.log || { cat update.log; fail "no statistics"; }
"$bin/xbitool" compare demo.xbi flash.bin || fail "the flash lacks the image"

# lintian: no error; what it warns of is shown. It ends with 1 when it found errors, and with
# more when it could not look.
status=0
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
[ "$status" -le 1 ] || fail "lintian could not check the package (status $status)"
if grep -q '^E: ' "$work/lintian.log"; then
    fail "lintian found errors"
fi

# cmake --install puts the same files in the same places.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$root/usr" && find . -not -type d | sort) >"$work/packaged"
(cd "$work/prefix" && find . -not -type d | sort) >"$work/installed"
diff "$work/packaged" "$work/installed" || fail "cmake --install installs other files"
echo "the package installs, runs and passes lintian"
