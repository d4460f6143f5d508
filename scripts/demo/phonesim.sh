# Sourced by the demonstration and the real-time test.
# start_phonesim PHONESIM LOG OPTIONS: starts phonesim in the background, its output in LOG,
# and sets phonesim_pid and pty (the name of the phone's pty); fails when no pty is announced.
start_phonesim() {
    local program=$1 log=$2 options=$3
    "$program" --restart=0 "$options" > "$log" 2>&1 &
    phonesim_pid=$!
    pty=""
    for _ in $(seq 100); do
        pty=$(sed -n 's/^phonesim: .* on \(\/dev\/[^ ]*\)$/\1/p' "$log" | head -n 1)
        [ -n "$pty" ] && return 0
        sleep 0.05
    done
    cat "$log"
    echo "phonesim did not start" >&2
    return 1
}
