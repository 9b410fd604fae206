#!/usr/bin/env bash
# Benchmarks the file services against their command-line peers, warm:
#   indexFiles over 100,000 small files   vs  find DIR -type f | wc -l   (goal <= 1.5x)
#                                         and find -printf %s, which also reads every size
#   copyFileChunked of a 1 GiB file       vs  cp, on the same filesystem and onto another
#                                             one (OTHER_FS, /dev/shm by default)
#                                             (goal <= 1.1x, peak RSS <= 40 MiB above
#                                             the idle driver)
# Each side runs once to warm the caches, then RUNS times alternately with the
# other; medians are compared. Not part of the test suite.
#
# usage: bench/core/run.sh [BUILD_DIR] [WORK_DIR]     (RUNS=5, FILES=100000 by default)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
work=${2:-/tmp/quillmere-bench-core}
runs=${RUNS:-5}
files=${FILES:-100000}

command -v /usr/bin/time >/dev/null || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_core -j2 >/dev/null
bench="$build/bench/core/bench_core"

mkdir -p "$work"
if [ ! -d "$work/tree" ]; then
    echo "generating $files files in $work/tree ..."
    "$bench" gen "$work/tree" "$files" >/dev/null
fi
if [ ! -f "$work/big.bin" ]; then
    echo "generating a 1 GiB file ..."
    head -c 1073741824 /dev/urandom > "$work/big.bin"
fi

# Runs command A and command B alternately, RUNS times each after one warm-up
# of each, with dirty pages flushed before every run so that neither pays for
# the other's writes. Prints "medianA maxRssA medianB maxRssB" (seconds, KiB).
compare() {
    local a=$1 b=$2 dst=${dst:-/nonexistent} out ta=() tb=() ra=0 rb=0
    sh -c "$a" >/dev/null 2>&1; rm -f "$dst"
    sh -c "$b" >/dev/null 2>&1; rm -f "$dst"
    for _ in $(seq "$runs"); do
        sync
        out=$( { /usr/bin/time -f '%e %M' sh -c "exec $a" >/dev/null; } 2>&1 | tail -1)
        ta+=("${out% *}"); [ "${out#* }" -gt "$ra" ] && ra=${out#* }
        rm -f "$dst"; sync
        out=$( { /usr/bin/time -f '%e %M' sh -c "exec $b" >/dev/null; } 2>&1 | tail -1)
        tb+=("${out% *}"); [ "${out#* }" -gt "$rb" ] && rb=${out#* }
        rm -f "$dst"
    done
    echo "$(median "${ta[@]}") $ra $(median "${tb[@]}") $rb"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "indexFiles: $("$bench" index "$work/tree")"
echo "find:       $(find "$work/tree" -type f | wc -l) files"
read -r idx _ fnd _ < <(compare "'$bench' index '$work/tree'" "find '$work/tree' -type f | wc -l")
echo "index  ours ${idx}s  find -type f ${fnd}s  ratio $(ratio "$idx" "$fnd")  (goal <= 1.5)"

# find reads no file sizes; indexFiles must stat every file. The same work:
read -r idx2 _ fsz _ < <(compare "'$bench' index '$work/tree'" "find '$work/tree' -type f -printf '%s\\n' | wc -l")
echo "index  ours ${idx2}s  find -printf %s ${fsz}s  ratio $(ratio "$idx2" "$fsz")  (same work: one stat per file)"

# On one filesystem cp copies inside the kernel (copy_file_range); a job
# copies to another filesystem, where cp reads and writes as we do.
read -r idlet idle _ _ < <(compare "'$bench' idle" "true")
echo "driver start and stop alone: ${idlet}s, ${idle} KiB (included in every figure of ours)"
for dst in "$work/copy.bin" "${OTHER_FS:-/dev/shm}/quillmere-copy.bin"; do
    [ -d "$(dirname "$dst")" ] || continue
    read -r cpy cpyrss gnu _ < <(compare "'$bench' copy '$work/big.bin' '$dst'" "cp '$work/big.bin' '$dst'")
    echo "copy to $(dirname "$dst"): ours ${cpy}s  cp ${gnu}s  ratio $(ratio "$cpy" "$gnu")  (goal <= 1.1)"
    echo "       memory peak ${cpyrss} KiB, idle ${idle} KiB, above idle $(( (cpyrss - idle) / 1024 )) MiB  (goal <= 40)"
done
