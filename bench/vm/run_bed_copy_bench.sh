#!/usr/bin/env bash
# Copy phase of a quillmere-batch job against `cp -r`, on three emulated USB
# sticks in the QEMU test bed (tests/vm/bed.sh), real kernel, real exFAT.
#
#   bench/vm/run_bed_copy_bench.sh [BUILD_DIR] [RESULTS_DIR]
#
# Each round, on the same three freshly formatted sticks: `cp -r` of the source
# to all three at once, then `sync`; and a whole job (erase, copy, eject), whose
# copy phase is timed from its "Copying" line to its "Ejecting" line (its sync
# included). The order alternates between rounds; ejected sticks are plugged
# back in. Prints each round and the median ratio of throughputs, job / cp
# (goal >= 0.9). BIG="3 x 32" (files x MiB), SMALL="300 x 64" (files x KiB),
# ROUNDS=3 and STICK_SIZE=2G change what runs.
set -uo pipefail
HERE="$(cd "${BASH_SOURCE[0]%/*}" && pwd)"
BUILD=$(cd "${1:-$HERE/../../build}" && pwd)
OUT=${2:-$BUILD/bench-vm}
for tool in "$BUILD/bin/quillmere-batch" "$BUILD/libexec/quillmere/diskutil"; do
    [ -x "$tool" ] || { echo "missing $tool (build first)" >&2; exit 2; }
done
size=${STICK_SIZE:-2G}
mkdir -p "$OUT"
bash "$HERE/../../tests/vm/bed.sh" run --out "$OUT" --mem 2048 --timeout 3000 \
    --stick "s1:SanDisk:Ultra Fit:$size" --stick "s2:Kingston:DataTraveler 3.0:$size" \
    --stick "s3:Samsung:BAR Plus:$size" \
    --env "BIG=${BIG:-3 x 32}" --env "SMALL=${SMALL:-300 x 64}" --env "ROUNDS=${ROUNDS:-3}" \
    -- bash "$HERE/bed_copy_bench_guest.sh" "$BUILD"
