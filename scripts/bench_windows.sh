#!/usr/bin/env bash
# The Windows program's costs under Wine, beside the Linux program's:
#  1. the processor share of a 2 s wait: torv.exe waits for a phone that does not answer (a Wine
#     COM port on a pty that nobody serves), and for a key at the Ctrl-C question, in Wine's
#     console; torv.exe's own process and the Wine server together;
#  2. a 128 KB real-time update over RFC 2217 (phonesim --rfc2217, a V4 phone at 115200 baud),
#     once by the Linux torv and once by torv.exe: the transfer's share of the limit the line
#     rate sets (2048 blocks of 69 bytes and an ACK each, 11 bits a character);
#  3. the same update on phonesim's pty: the Linux torv on the pty, torv.exe on a Wine COM port
#     that names it (a pty carries bytes, not bits: the figures set the two programs side by
#     side, not against a wire).
# usage: scripts/bench_windows.sh   (after the default and the windows presets are built)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
wine="$top/scripts/wine.sh"
linux="$top/build/default"
windows="$top/build/windows"
for f in "$linux/torv" "$linux/tools/phonesim/phonesim" "$windows/torv.exe" \
         "$windows/tools/xbitool/xbitool.exe"; do
    [ -x "$f" ] || { echo "build the default and the windows presets first ($f)" >&2; exit 2; }
done
dir=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$dir/prefix} WINEDEBUG=-all
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ "$WINEPREFIX" = "$dir/prefix" ] && /usr/lib/wine/wineserver64 -k 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"
printf 'COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n' > TORV.INI
for i in $(seq 0 2047); do printf '%064d' "$i"; done > software.bin
"$wine" "$windows/tools/xbitool/xbitool.exe" build -o update.xbi --address 0x10000 \
    "$top/scripts/demo/demo-header.txt" software.bin > /dev/null
server_pid=$(pgrep -n -f wineserver64 || true)

ticks() {  # utime + stime of the processes, in clock ticks
    local sum=0
    for p in "$@"; do
        [ -r "/proc/$p/stat" ] || continue
        sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    done
    echo "$sum"
}
cpu_share() {  # cpu_share SECONDS PID...: the share of one processor the processes used
    local t0 t1 s0 s1 hz
    hz=$(getconf CLK_TCK)
    t0=$(date +%s.%N); s0=$(ticks "${@:2}")
    sleep "$1"
    t1=$(date +%s.%N); s1=$(ticks "${@:2}")
    awk -v a="$s0" -v b="$s1" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
        'BEGIN { printf "%.2f", 100 * (b - a) / hz / (t1 - t0) }'
}

echo "== 1. a 2 s wait"
# A pty that nobody serves, as the Wine COM port COM49.
/usr/bin/python3 -c '
import os, pty, sys, time, tty
m, s = pty.openpty()
tty.setraw(s)
print(os.ttyname(s), flush=True)
time.sleep(120)' > silent_pty.txt &
pids+=($!)
sleep 0.5
ln -sfn "$(head -n 1 silent_pty.txt)" "$WINEPREFIX/dosdevices/com49"
TORV_COM1=COM49 TORV_COM2=none TORV_COM3=none TORV_COM4=none NO_COLOR=1 \
    "$wine" "$windows/torv.exe" /nocheck update.xbi < /dev/null > waiting.out 2>&1 &
torv_pid=$!
pids+=("$torv_pid")
for _ in $(seq 200); do grep -q "trying to connect" waiting.out && break; sleep 0.05; done
sleep 1
server_pid=$(pgrep -n -f wineserver64 || true)
echo "waiting for the phone's answer: torv.exe $(cpu_share 2 "$torv_pid") %," \
     "with the Wine server $(cpu_share 2 "$torv_pid" $server_pid) %"
kill "$torv_pid" 2>/dev/null || true

# The Ctrl-C question, waiting for its key in Wine's console on a pty.
/usr/bin/python3 - "$wine" "$windows/torv.exe" "$server_pid" <<'PY'
import os, pty, select, subprocess, sys, time
wine, torv, server = sys.argv[1:4]
env = dict(os.environ, TORV_COM1="COM49", TORV_COM2="none", TORV_COM3="none", TORV_COM4="none")
pid, fd = pty.fork()
if pid == 0:
    os.execve(wine, [wine, torv, "/nocheck", "update.xbi"], env)
seen = b""
def wait_for(text, seconds):
    global seen
    end = time.time() + seconds
    while time.time() < end and text not in seen:
        if select.select([fd], [], [], 0.1)[0]:
            seen += os.read(fd, 4096)
    return text in seen
def ticks(pids):
    total = 0
    for p in pids:
        try:
            f = open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()
            total += int(f[11]) + int(f[12])
        except (OSError, ValueError, IndexError):
            pass
    return total
wait_for(b"trying to connect", 30)
os.write(fd, b"\x03")
wait_for(b"quit", 10)
time.sleep(0.5)
hz = os.sysconf("SC_CLK_TCK")
for who, pids in (("torv.exe", [pid]), ("with the Wine server", [pid, server])):
    t0, s0 = time.time(), ticks(pids)
    time.sleep(2)
    share = 100.0 * (ticks(pids) - s0) / hz / (time.time() - t0)
    print("waiting for a key: %s %.2f %%" % (who, share))
os.write(fd, b"y")
wait_for(b"terminated", 10)
os.waitpid(pid, 0)
PY

limit=$(awk 'BEGIN { printf "%.3f", 2048 * 70 * 11 / 115200 }')
update() {  # update rfc2217|pty NAME COMMAND...: the transfer's time and share of the line's limit
    local kind=$1 name=$2
    shift 2
    rm -f flash.bin
    local served_by=()
    [ "$kind" = rfc2217 ] && served_by=(--rfc2217=0)
    "$linux/tools/phonesim/phonesim" --quiet --restart=0 "${served_by[@]}" \
        "family=1,flash_dump=$dir/flash.bin" > phonesim.out 2>&1 &
    local phonesim_pid=$!
    pids+=("$phonesim_pid")
    local port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^phonesim: .* on \([^ ]*\)$/\1/p' phonesim.out | head -n 1)
        [ -n "$port" ] && break
        sleep 0.05
    done
    if [ "$kind" = pty ] && [ "$name" = windows ]; then
        ln -sfn "$port" "$WINEPREFIX/dosdevices/com46"
        port=COM46
    fi
    TORV_COM1=$port TORV_COM2=none TORV_COM3=none TORV_COM4=none NO_COLOR=1 TERM=dumb "$@" \
        /nocheck update.xbi < /dev/null 2>&1 |
        while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done > "$name.out"
    kill "$phonesim_pid" 2>/dev/null || true
    wait "$phonesim_pid" 2>/dev/null || true
    "$wine" "$windows/tools/xbitool/xbitool.exe" compare update.xbi flash.bin > /dev/null ||
        { echo "$name: the flash does not hold the image"; tail "$name.out"; return 1; }
    awk -v name="$name" -v limit="$limit" '
        /transmitting mobile-data/ && !start { start = $1 }
        /\(100%\)/ && !end { end = $1 }
        END { printf "%s: transfer %.2f s, %.1f %% of the line limit (%.2f s)\n",
              name, end - start, 100 * limit / (end - start), limit }' "$name.out"
}
for kind in rfc2217 pty; do
    if [ "$kind" = rfc2217 ]; then
        echo "== 2. a 128 KB update over RFC 2217 at 115200 baud"
    else
        echo "== 3. the same update on phonesim's pty (a Wine COM port for torv.exe)"
    fi
    update "$kind" linux "$linux/torv"
    update "$kind" windows "$wine" "$windows/torv.exe"
done
