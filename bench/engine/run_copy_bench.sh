#!/usr/bin/env bash
# Copy phase of the engine against GNU cp, side by side on the same disk.
#
#   bench/engine/run_copy_bench.sh [BUILD_DIR] [WORK_DIR]
#
# For two payloads (4 x 256 MiB, 20,000 x 4 KiB) and 1, 4 and 16 drives of a
# simulated bay on the same disk, it runs whole jobs with the real engine (the
# copy phase is timed inside the job, from the "Copying" line to "Copy done")
# and `cp -r` of the same source to as many folders at once. Prints one table
# row per case: median wall times, their ratio, and the engine's peak resident
# memory against its budget of 32 MiB per drive + 30 MiB.
# DRIVE_COUNTS="1 4 16", PAYLOADS="big small" and REPS=3 change what runs.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
WORK=${2:-/var/tmp/quillmere-copybench}
BAY_TOOL=$BUILD/libexec/quillmere/quillmere-bay
DRIVER=${DRIVER:-$BUILD/bin/quillmere-copybench}
DRIVES=(${DRIVE_COUNTS:-1 4 16})
REPS=${REPS:-3}
for tool in "$BAY_TOOL" "$DRIVER"; do
  [ -x "$tool" ] || { echo "missing $tool (build the quillmere-copybench and quillmere-bay targets)" >&2; exit 2; }
done

mkdir -p "$WORK"
make_payloads() {
  local big=$WORK/src-big small=$WORK/src-small
  if [ ! -f "$WORK/.big-done" ]; then
    rm -rf "$big"; mkdir -p "$big"
    for i in 1 2 3 4; do head -c $((256 << 20)) /dev/urandom > "$big/part$i.bin"; done
    touch "$WORK/.big-done"
  fi
  if [ ! -f "$WORK/.small-done" ]; then
    rm -rf "$small"; mkdir -p "$small"
    # 20 folders of 1,000 files, 4 KiB each, every one different.
    head -c $((20000 * 4096)) /dev/urandom > "$WORK/small.blob"
    for d in $(seq -w 0 19); do
      mkdir "$small/d$d"
      (cd "$small/d$d" && split -a 3 -d -b 4096 \
        <(tail -c +$((10#$d * 1000 * 4096 + 1)) "$WORK/small.blob" | head -c $((1000 * 4096))) f)
    done
    rm -f "$WORK/small.blob"
    touch "$WORK/.small-done"
  fi
}

now() { date +%s.%N; }

# Both sides start from the same state: written data on disk, and memory freed
# by the previous run handed back to the host. On a virtual machine that
# returns free memory (virtio-balloon page reporting), writing into just-freed
# pages is several times faster than into returned ones; without this pause
# whichever side started sooner after a clean-up would win by that alone.
quiet() { sync; sleep "${QUIET_SECONDS:-5}"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One whole job on a fresh bay of n drives; prints "seconds rss_mib" of its copy phase.
engine_run() { # source drive-count
  local src=$1 n=$2 bay=$WORK/bay
  local payload_bytes; payload_bytes=$(du -sb "$src" | cut -f1)
  rm -rf "$bay"
  "$BAY_TOOL" create "$bay" --empty >/dev/null
  local disks=()
  for i in $(seq 1 "$n"); do
    disks+=("$("$BAY_TOOL" add "$bay" --media "Bench $i" --size $((payload_bytes * 2 + (1 << 30))) --mount-delay 0.2)")
  done
  quiet
  local out
  out=$(QUILLMERE_BAY=$bay "$DRIVER" "$src" BENCH 0.05 "${disks[@]}")
  grep -q outcome=success <<<"$out" || { echo "engine run failed: $out" >&2; exit 1; }
  rm -rf "$bay"; sync
  sed -n 's/.*copy_seconds=\([0-9.]*\) peak_rss_mib=\([0-9.]*\).*/\1 \2/p' <<<"$out"
}

# cp -r of the source to n folders at once; prints its wall time.
cp_run() { # source drive-count
  local src=$1 n=$2 cpdir=$WORK/cp
  rm -rf "$cpdir"; mkdir -p "$cpdir"
  quiet
  local t0 t1
  t0=$(now)
  for i in $(seq 1 "$n"); do cp -r "$src" "$cpdir/t$i" & done
  wait
  t1=$(now)
  rm -rf "$cpdir"; sync
  echo "$t1 - $t0" | bc -l
}

# Writes on this kind of machine vary a lot from one run to the next, so each
# side runs REPS times, alternating which goes first; medians are compared.
run_case() { # payload-name source drive-count
  local name=$1 src=$2 n=$3
  local engine_times=() cp_times=() rss=0 e
  cat "$src"/*/* "$src"/* >/dev/null 2>&1 || true # source in the page cache for both
  for rep in $(seq 1 "$REPS"); do
    if ((rep % 2)); then
      read -r t r < <(engine_run "$src" "$n"); engine_times+=("$t")
      cp_times+=("$(cp_run "$src" "$n")")
    else
      cp_times+=("$(cp_run "$src" "$n")")
      read -r t r < <(engine_run "$src" "$n"); engine_times+=("$t")
    fi
    rss=$(echo "if ($r > $rss) $r else $rss" | bc -l)
  done
  local engine_s cp_s ratio budget
  engine_s=$(printf '%s\n' "${engine_times[@]}" | median)
  cp_s=$(printf '%s\n' "${cp_times[@]}" | median)
  ratio=$(echo "$engine_s / $cp_s" | bc -l)
  budget=$((32 * n + 30))
  printf '| %-14s | %6d | %9.2f | %9.2f | %6.2f | %13.1f | %11d |\n' \
    "$name" "$n" "$engine_s" "$cp_s" "$ratio" "$rss" "$budget"
  echo "  engine runs: ${engine_times[*]}  cp runs: ${cp_times[*]}" >&2
}

make_payloads
echo "| payload        | drives | engine, s |     cp, s |  ratio | peak RSS, MiB | budget, MiB |"
echo "|----------------|--------|-----------|-----------|--------|---------------|-------------|"
for payload in ${PAYLOADS:-big small}; do
  for n in "${DRIVES[@]}"; do
    case $payload in
      big) run_case "4 x 256 MiB" "$WORK/src-big" "$n" ;;
      small) run_case "20,000 x 4 KiB" "$WORK/src-small" "$n" ;;
    esac
  done
done
