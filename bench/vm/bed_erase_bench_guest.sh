#!/bin/bash
# Guest side of run_bed_erase_bench.sh.
set -uo pipefail
BUILD=$1
BATCH=$BUILD/bin/quillmere-batch
read -r -a sticks <<<"$BED_STICKS"
src=/root/bench-src
log=$BED_OUT/bench.log
: >"$log"
say() { echo "$*" | tee -a "$log"; }

. "$(dirname "${BASH_SOURCE[0]}")/bench_payload.sh"
say "payload: $(make_payload "$src"); sticks of $STICK_SIZE; counts $COUNTS; $ROUNDS rounds"

# What the kernel and udev tell of block devices, time-stamped, to set beside
# the tool's trace (how late udev is: its queue is shared by every stick).
(udevadm monitor --kernel --udev --subsystem-match=block | while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done \
    >"$BED_OUT/udev.log") &

# How busy the guest's CPUs are, each second: when they are all busy, sticks
# wait for CPU time, not for each other.
(vmstat -n 1 | while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$BED_OUT/vmstat.log") &

replug() { # the job powers the sticks off: pull them and plug them back in
    local n
    for n in "$@"; do bed-unplug "$n" >/dev/null 2>&1; bed-plug "$n" || return 1; done
    for n in "$@"; do
        for _ in $(seq 600); do bed-dev "$n" >/dev/null 2>&1 && break; sleep 0.1; done
    done
    udevadm settle
}

for r in $(seq "$ROUNDS"); do
    for count in $COUNTS; do
        args=()
        for n in "${sticks[@]:0:count}"; do d=$(bed-dev "$n") || exit 1; args+=(--disk "${d#/dev/}"); done
        name=$count-$r
        sync; echo 3 >/proc/sys/vm/drop_caches
        QUILLMERE_DISKUTIL_TRACE=$BED_OUT/trace-$name.log \
            "$BATCH" --no-probe --source "$src" --label ERASEBENCH --filesystem exFAT "${args[@]}" 2>&1 |
            while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$BED_OUT/job-$name.log"
        grep -q "erased + formatted" "$BED_OUT/job-$name.log" ||
            { say "run $name: no drive was erased:"; tail -8 "$BED_OUT/job-$name.log" | tee -a "$log"; exit 1; }
        replug "${sticks[@]:0:count}" || { say "run $name: a stick did not come back"; exit 1; }
        say "run $name done"
    done
done
