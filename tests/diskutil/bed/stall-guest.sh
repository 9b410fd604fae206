#!/bin/bash
# Inside the test VM (see stall-bed.sh): a stick whose writes fail with real
# I/O errors fails the batch, naming it; with --keep-going it drops out alone
# and the good sticks are read back, ejected and hold the source byte for
# byte. A stick slowed to a crawl is left behind as stalled within the stall
# limit, and the batch ends without it. One FAIL line per broken check; each
# job's time is printed for the record.
# $1: the folder holding quillmere-batch, $2: the folder of the stick images.
B="$1/quillmere-batch"
images=$2
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }
replug() { # replug NAME: pulls an ejected stick out and plugs it back in
    bed-unplug "$1" && bed-plug "$1" || return 1
    local deadline=$((SECONDS + 60))
    until bed-dev "$1" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
    udevadm settle
}
src=/root/source
mkdir -p "$src/media"
echo "read me" >"$src/README.txt"
for i in 1 2 3 4; do head -c 3000000 /dev/urandom >"$src/media/part$i.bin"; done
same_image() { # same_image NAME: the ejected stick's image holds every source file, byte for byte
    local loop mp=/mnt/$1 ok=0
    loop=$(losetup -rfP --show "$images/$1.img") && udevadm settle || return 1
    mkdir -p $mp && mount -o ro ${loop}p1 $mp || { losetup -d $loop; return 1; }
    (cd "$src" && find . -type f -print0) |
        while IFS= read -r -d '' f; do cmp -s "$src/$f" "$mp/$f" || { echo "  $1 differs: $f"; exit 1; }; done || ok=1
    umount $mp; losetup -d $loop
    return $ok
}
job() { # job N ARGS...: runs the batch, its output in /tmp/jobN.log, its exit status in $rc
    local n=$1 t0=$SECONDS
    shift
    timeout 600 "$B" --no-probe --source "$src" --label FAULTS --filesystem exFAT "$@" >/tmp/job$n.log 2>&1
    rc=$?
    sed "s/^/  [job $n] /" /tmp/job$n.log
    echo "job $n took $((SECONDS - t0))s, exit status $rc"
}

# ---- write errors, without --keep-going: the batch fails naming the stick ----------------------------
g1=$(dev good1); bad=$(dev bad)
echo "sticks: good1=$g1 bad=$bad"
job 1 --disk $g1 --disk $bad
check "job 1 fails ($rc)" '[ $rc -eq 1 ] && grep -qx "Outcome: failed" /tmp/job1.log'
check "job 1 names the failing stick with the kernel's error" 'grep "/dev/$bad" /tmp/job1.log | grep -q "Input/output error"'
check "job 1 says where the failing stick failed" 'grep -Eq "^Drive /dev/$bad: FAILED at its (copy|flush) " /tmp/job1.log'
check "job 1 never calls the failing stick safe" '! grep "/dev/$bad" /tmp/job1.log | grep -q "safe to remove"'
check "job 1 keeps no drive out of it" '! grep -q "dropped out" /tmp/job1.log'

# ---- the same with --keep-going: it drops out, the good ones are finished ---------------------------
replug good1 || echo "FAIL: good1 did not come back"
g1=$(dev good1); g2=$(dev good2)
job 2 --keep-going --disk $g1 --disk $g2 --disk $bad
check "job 2 fails, as a batch with a bad drive does ($rc)" '[ $rc -eq 1 ]'
check "job 2 drops the failing stick out with its reason" \
    'grep -E "^  ❌ /dev/$bad dropped out at (copy|flush): " /tmp/job2.log | grep -q "Input/output error"'
for d in $g1 $g2; do
    check "job 2: /dev/$d is read back and safe" \
        'grep -qx "Drive /dev/$d: verified" /tmp/job2.log && grep "/dev/$d" /tmp/job2.log | grep -q "safe to remove"'
    check "job 2: /dev/$d is gone after its eject" '! [ -e /sys/block/$d ]'
done
check "job 2 never calls the failing stick safe" '! grep "/dev/$bad" /tmp/job2.log | grep -q "safe to remove"'
for n in good1 good2; do
    check "job 2: $n holds the source byte for byte (read from its image)" 'same_image $n'
done

# ---- a stick brought to a standstill: left behind as stalled -----------------------------------------
# Its writes are held to a byte a second once its fresh volume is mounted (a
# crawl of a few KiB a second still completes a write every few seconds,
# which is progress): the copy's writes wait in the page cache, and the flush
# finds the stick stuck. Its SCSI timeout is raised so the kernel waits
# rather than resets. The good stick beside it is read back; its eject is
# only recorded: udisks answers slowly while another stick is stuck.
replug good1 || echo "FAIL: good1 did not come back"
g1=$(dev good1); slow=$(dev slow)
echo "sticks: good1=$g1 slow=$slow"
echo 600 >/sys/block/$slow/device/timeout
t0=$SECONDS
timeout 600 "$B" --no-probe --keep-going --stall-limit 15 --source "$src" --label FAULTS --filesystem exFAT \
    --disk $g1 --disk $slow >/tmp/job3.log 2>&1 &
batch=$!
throttled=
deadline=$((SECONDS + 400))
until grep -q "^Outcome:" /tmp/job3.log; do
    if [ -z "$throttled" ] && grep -q "• /dev/$slow → " /tmp/job3.log; then
        bed-throttle slow 1 && throttled=$SECONDS
    fi
    [ $SECONDS -lt $deadline ] && kill -0 $batch 2>/dev/null || break
    sleep 0.2
done
ended=$SECONDS
sed 's/^/  [job 3] /' /tmp/job3.log
echo "job 3 reported after $((ended - t0))s, $((ended - ${throttled:-$ended}))s after the throttle"
check "job 3's slow stick was throttled before its copy" '[ -n "$throttled" ] && grep -A1000 "• /dev/$slow → " /tmp/job3.log | grep -q "^Copying "'
check "job 3 reports while its stalled thread is still held" 'grep -q "^Outcome: failed" /tmp/job3.log'
# The limit, the good stick's read-back, and its eject: four tries of 60 s at most.
check "job 3 ends within the stall limit and the eject's limits" '[ -n "$throttled" ] && [ $((ended - throttled)) -le 300 ]'
check "job 3 drops the slow stick out as stalled at its flush" \
    'grep -q "^  ❌ /dev/$slow dropped out at flush: stalled: no progress for 15 s — the other drives go on.$" /tmp/job3.log'
check "job 3 reads the good stick back" 'grep -q "✅ /dev/$g1 read back — all 5 file(s) match." /tmp/job3.log'
check "job 3 never calls the slow stick safe" '! grep "/dev/$slow" /tmp/job3.log | grep -q "safe to remove"'
# The slow stick's writes go on once the limit is lifted: the thread left in
# the kernel returns then, and the process can end.
bed-throttle slow 0
t1=$SECONDS
while kill -0 $batch 2>/dev/null && [ $((SECONDS - t1)) -lt 120 ]; do sleep 0.5; done
if kill -0 $batch 2>/dev/null; then
    echo "FAIL: job 3's process did not end once the stick moved again"
    fail=1
    kill $batch
else
    wait $batch
    rc=$?
    echo "job 3's process ended $((SECONDS - t1))s after the throttle was lifted, exit status $rc"
    check "job 3 exits as a failed batch ($rc)" '[ $rc -eq 1 ]'
fi

echo "stall guest checks took ${SECONDS}s"
exit $fail
