#!/usr/bin/env bash
# Erase phase of quillmere-batch jobs on 1, 3 and 8 emulated USB sticks at once,
# in the QEMU test bed (tests/vm/bed.sh): real kernel, real udisks2, exFAT.
#
#   bench/vm/run_bed_erase_bench.sh [BUILD_DIR] [RESULTS_DIR]
#
# One boot with eight sticks; each round runs a whole job (erase, copy, eject)
# on the first 1, 3 and 8 of them, then plugs the ejected sticks back in. From
# each job's log, timed as it is printed: the erase phase ("• Erasing /dev/…"
# to the last "✅ … erased + formatted") and the copy phase ("Copying" to
# "Ejecting drives"). Prints the median of each per count, the ratio of the
# 8-stick erase to the 1-stick one (goal: at most 2), and, from the disk tool's
# trace (QUILLMERE_DISKUTIL_TRACE), the median time of each of its steps per
# stick, and how busy the guest's CPUs were during each erase phase. The logs
# stay in RESULTS_DIR (job-N-R.log, trace-N-R.log, udev.log, vmstat.log).
# ROUNDS=3, COUNTS="1 3 8", STICK_SIZE=1G, BIG="2 x 8" (files x MiB) and
# SMALL="100 x 16" (files x KiB) change what runs.
set -uo pipefail
HERE="$(cd "${BASH_SOURCE[0]%/*}" && pwd)"
BUILD=$(cd "${1:-$HERE/../../build}" && pwd)
OUT=${2:-$BUILD/bench-vm-erase}
for tool in "$BUILD/bin/quillmere-batch" "$BUILD/libexec/quillmere/diskutil"; do
    [ -x "$tool" ] || { echo "missing $tool (build first)" >&2; exit 2; }
done
export QUILLMERE_VM_CACHE=${QUILLMERE_VM_CACHE:-$BUILD/vm-cache}
size=${STICK_SIZE:-1G}
counts=${COUNTS:-1 3 8}
rounds=${ROUNDS:-3}
rm -rf "$OUT" && mkdir -p "$OUT" || exit 2
sticks=()
for i in 1 2 3 4 5 6 7 8; do sticks+=(--stick "s$i:SanDisk:Ultra Fit:$size:EB000$i"); done
bash "$HERE/../../tests/vm/bed.sh" run --out "$OUT" --mem 2048 --timeout 5400 "${sticks[@]}" \
    --env "BIG=${BIG:-2 x 8}" --env "SMALL=${SMALL:-100 x 16}" --env "ROUNDS=$rounds" --env "COUNTS=$counts" \
    --env "STICK_SIZE=$size" \
    -- bash "$HERE/bed_erase_bench_guest.sh" "$BUILD" || { echo "the bed run failed ($?)" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
phase() { # phase LOG erase|copy: seconds, or nothing when the job did not get there
    awk -v which="$2" '
        which == "erase" && /• Erasing \/dev\// && !a { a = $1 }
        which == "erase" && /✅ .* erased \+ formatted/ { b = $1 }
        which == "copy" && $2 == "Copying" && !a { a = $1 }
        which == "copy" && /Ejecting drives/ && !b { b = $1 }
        END { if (a && b) printf "%.1f\n", b - a }' "$1"
}

echo "erase and copy phases, median of $rounds (seconds; each run in brackets):"
printf '  %-7s %-28s %-28s\n' sticks erase copy
one=""
for n in $counts; do
    e=() c=()
    for r in $(seq "$rounds"); do
        e+=("$(phase "$OUT/job-$n-$r.log" erase)"); c+=("$(phase "$OUT/job-$n-$r.log" copy)")
    done
    me=$(printf '%s\n' "${e[@]}" | grep . | median); mc=$(printf '%s\n' "${c[@]}" | grep . | median)
    [ "$n" = 1 ] && one=$me
    printf '  %-7s %-28s %-28s\n' "$n" "$me [${e[*]}]" "$mc [${c[*]}]"
    [ "$n" = 8 ] && [ -n "$one" ] && awk -v a="$me" -v b="$one" 'BEGIN { printf "  8 sticks / 1 stick: %.2fx (goal: at most 2)\n", a / b }'
done

# The guest's CPUs during each erase phase (vmstat's user + system share),
# median over rounds: near 100 % the erase waits for CPU time, which the
# guest's CPUs under QEMU's emulation bound, not for anything shared.
if [ -s "$OUT/vmstat.log" ]; then
    echo "the guest's CPUs busy during the erase phase, median of $rounds:"
    for n in $counts; do
        b=()
        for r in $(seq "$rounds"); do
            read -r from to < <(awk '/• Erasing \/dev\// && !a { a = $1 } /✅ .* erased \+ formatted/ { b = $1 }
                END { if (a && b) print a, b }' "$OUT/job-$n-$r.log")
            [ -n "$from" ] || continue
            b+=("$(awk -v a="$from" -v b="$to" '$1 >= a && $1 <= b && $2 ~ /^[0-9]+$/ { busy += $14 + $15; k++ }
                END { if (k) printf "%.0f\n", busy / k }' "$OUT/vmstat.log")")
        done
        printf '  %-7s %s %% [%s]\n' "$n" "$(printf '%s\n' "${b[@]}" | grep . | median)" "${b[*]}"
    done
fi

# The tool's own steps: per count, the median over sticks and rounds of each
# step's total time on one stick (a step done twice counts twice).
echo "the disk tool's steps, median seconds per stick (steps of at least 0.1 s):"
for n in $counts; do
    files=("$OUT"/trace-"$n"-*.log)
    [ -f "${files[0]}" ] || continue
    awk -v n="$n" '
        $2 != "-" && /: .* in [0-9.]+s$/ {
            t = $NF; sub(/s$/, "", t)
            line = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", line); line = substr(line, 1, index(line, ": ") - 1)
            gsub(/ sd[a-z]+[0-9]*/, "", line); gsub(/ \/dev\/[^ ]*/, "", line); gsub(/ "[^"]*"/, "", line)
            stick = FILENAME SUBSEP $2
            sum[stick, line] += t; steps[line] = 1; sticks[stick] = 1
        }
        END {
            for (s in steps) {
                k = 0
                for (d in sticks) if ((d, s) in sum) v[++k] = sum[d, s]
                for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
                med = (k % 2) ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
                if (med >= 0.1) printf "%.2f|%s|%d\n", med, s, k
            }
        }' "${files[@]}" | sort -t'|' -k1,1gr |
        awk -F'|' -v n="$n" '{ printf "  %d sticks  %7.2f  %-50s (%d sticks did it)\n", n, $1, $2, $3 }'
done
