#!/usr/bin/env bash
# The capacity check's time per stick beside the erase's, in the QEMU test bed
# (tests/vm/bed.sh): two genuine sticks (300 MB, a "16 GB" of 31,277,056
# sectors) and three counterfeits served by nbdkit (4 GiB wrapping at 256 MiB,
# 2 GiB dropping past 512 MiB, 8 GB wrapping at 3,000,000,000 bytes), probed by
# a desktop user through udisks, then the genuine ones erased one by one. Runs
# tests/diskutil/bed/probe-bed.sh (whose checks must pass too) and reads its
# BENCH lines.
#
#   bench/vm/run_bed_probe_bench.sh [BUILD_DIR]
#
# Prints each stick's probe time (the command's, as the desktop user waits for
# it, and the check's own as the tool measured it) and passes, each genuine
# stick's erase time, the ratio probe / erase, and what the probe adds to a
# batch of genuine sticks (the slowest genuine probe: the genuine sticks are
# probed at once, then the counterfeits). Goals: a genuine stick under 20 s, a
# counterfeit named under 30 s. ROUNDS=1 boots once.
set -uo pipefail
HERE="$(cd "${BASH_SOURCE[0]%/*}" && pwd)"
BUILD=$(cd "${1:-$HERE/../../build}" && pwd)
[ -x "$BUILD/libexec/quillmere/diskutil" ] || { echo "missing $BUILD/libexec/quillmere/diskutil (build first)" >&2; exit 2; }
export QUILLMERE_VM_CACHE=${QUILLMERE_VM_CACHE:-$BUILD/vm-cache}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for round in $(seq 1 "${ROUNDS:-1}"); do
    bash "$HERE/../../tests/diskutil/bed/probe-bed.sh" "$HERE/../../tests/vm/bed.sh" "$BUILD/libexec/quillmere" >"$log" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
        grep -E "FAIL|SKIPPED|bed:" "$log" >&2
        echo "round $round: the bed run failed ($rc)" >&2
        exit 1
    fi
    echo "round $round"
    awk '
        $1 == "BENCH" && $2 == "probe" { probe[$3] = $4; passes[$3] = $6; check[$3] = $8; order[++n] = $3 }
        $1 == "BENCH" && $2 == "erase" { erase[$3] = $4 }
        END {
            printf "  %-6s %9s %9s %7s %9s %13s\n", "stick", "probe s", "check s", "passes", "erase s", "probe/erase"
            for (i = 1; i <= n; i++) {
                s = order[i]
                if (s in erase)
                    printf "  %-6s %9.1f %9.1f %7d %9.1f %13.2f\n", s, probe[s], check[s], passes[s], erase[s], probe[s] / erase[s]
                else
                    printf "  %-6s %9.1f %9.1f %7d %9s %13s\n", s, probe[s], check[s], passes[s], "-", "-"
                if ((s in erase) && probe[s] > slowest) slowest = probe[s]
                if (!(s in erase) && probe[s] > slowestFake) slowestFake = probe[s]
            }
            printf "  the probe adds %.1f s to a batch of genuine sticks (goal: under 20 s)\n", slowest
            printf "  the slowest counterfeit was named in %.1f s (goal: under 30 s)\n", slowestFake
        }' "$log"
    awk '$1 == "BENCH" && $2 == "batch" { s = $3; for (i = 4; i < NF; i++) s = s " and " $i; printf "  probing %s at once took %d s\n", s, $NF }
         $1 == "BENCH" && $2 == "inbatch" { printf "  in quillmere-batch (two genuine sticks and a counterfeit): the check took %.1f s\n", $3 }' "$log"
done
