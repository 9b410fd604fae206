#!/bin/bash
# Guest side of run_bed_copy_bench.sh.
set -uo pipefail
BUILD=$1
BATCH=$BUILD/bin/quillmere-batch
sticks=(s1 s2 s3)
src=/root/bench-src
log=$BED_OUT/bench.log
: >"$log"
say() { echo "$*" | tee -a "$log"; }

. "$(dirname "${BASH_SOURCE[0]}")/bench_payload.sh"
made=$(make_payload "$src")
bytes=$(du -sb "$src" | cut -f1)
say "payload: $made = $((bytes >> 20)) MiB, to 3 sticks"

ids() { local n; for n in "${sticks[@]}"; do d=$(bed-dev "$n") || return 1; echo "${d#/dev/}"; done; }

cp_round() {
    local id mounts=() t0 t1
    # Formatted the way the job leaves them (GPT, one basic data partition,
    # exFAT), with the tools directly so this side does not hang on udisks.
    for id in $(ids); do
        { echo "label: gpt"; echo "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"; } | sfdisk -q -W always "/dev/$id" &&
            udevadm settle && mkfs.exfat -L CPBENCH "/dev/${id}1" >/dev/null &&
            mkdir -p "/mnt/$id" && mount "/dev/${id}1" "/mnt/$id" || { say "formatting $id failed"; return 1; }
        mounts+=("/mnt/$id")
    done
    # udev and udisks probe each fresh filesystem; let them finish first.
    udevadm settle
    sync; echo 3 >/proc/sys/vm/drop_caches
    t0=$EPOCHREALTIME
    for m in "${mounts[@]}"; do cp -r "$src" "$m/" & done
    wait
    sync
    t1=$EPOCHREALTIME
    for m in "${mounts[@]}"; do umount "$m"; done
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

job_round() {
    local args=() id line t0="" t1="" n
    for id in $(ids); do args+=(--disk "$id"); done
    sync; echo 3 >/proc/sys/vm/drop_caches
    "$BATCH" --source "$src" --label JOBBENCH --filesystem exFAT "${args[@]}" 2>&1 |
        while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$BED_OUT/job.log"
    t0=$(awk '$2 == "Copying" { print $1; exit }' "$BED_OUT/job.log")
    t1=$(awk '/Ejecting drives/ { print $1; exit }' "$BED_OUT/job.log")
    # The job powers the sticks off: pull them and plug them back in.
    for n in "${sticks[@]}"; do bed-unplug "$n" && bed-plug "$n"; done
    udevadm settle
    for n in "${sticks[@]}"; do
        for _ in $(seq 300); do bed-dev "$n" >/dev/null 2>&1 && break; sleep 0.1; done
    done
    [ -n "$t0" ] && [ -n "$t1" ] || { say "the job did not reach its copy's end:"; tail -5 "$BED_OUT/job.log" | tee -a "$log"; return 1; }
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

ratios=()
for r in $(seq "$ROUNDS"); do
    if ((r % 2)); then
        c=$(cp_round) || exit 1; say "round $r: cp -r + sync ${c}s"
        j=$(job_round) || exit 1; say "round $r: job copy phase ${j}s"
    else
        j=$(job_round) || exit 1; say "round $r: job copy phase ${j}s"
        c=$(cp_round) || exit 1; say "round $r: cp -r + sync ${c}s"
    fi
    ratio=$(awk -v c="$c" -v j="$j" 'BEGIN { printf "%.2f", c / j }')
    ratios+=("$ratio")
    say "round $r: cp -r + sync ${c}s ($(awk -v b="$bytes" -v s="$c" 'BEGIN { printf "%.1f", 3 * b / s / 1048576 }') MiB/s)," \
        "job copy phase ${j}s ($(awk -v b="$bytes" -v s="$j" 'BEGIN { printf "%.1f", 3 * b / s / 1048576 }') MiB/s)," \
        "job/cp throughput ${ratio}x"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
say "median job/cp throughput: ${median}x (goal >= 0.9)"
