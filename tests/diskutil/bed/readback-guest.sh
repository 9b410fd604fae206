#!/bin/bash
# Inside the test VM (see readback-bed.sh): a stick whose bytes change under a
# copied file after the flush fails the read-back, though the page cache
# still holds the right bytes; the stick beside it passes. One FAIL line per
# broken check. $1: the folder holding quillmere-batch.
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
copy_for_tester "$1/.."
B=/opt/qm/bin/quillmere-batch
T=/opt/qm/libexec/quillmere/diskutil
mv "$T" "$T.real" && cp "$(dirname "${BASH_SOURCE[0]}")/corrupt-shim.sh" "$T" && chmod 755 "$T"
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }

bad=$(dev bad); good=$(dev good)
echo "sticks: bad=$bad good=$good"
src=/root/source
mkdir -p "$src/media"
echo "read me" >"$src/README.txt"
head -c 6000000 /dev/urandom >"$src/media/target.bin"
head -c 1000000 /dev/urandom >"$src/media/after.bin"

export QM_CORRUPT_DISK=$bad QM_CORRUPT_FILE=media/target.bin QM_CORRUPT_SOURCE=$src/media/target.bin
export QM_CORRUPT_LOG=/tmp/corrupt.log
timeout 600 "$B" --no-probe --source "$src" --label READBACK --filesystem exFAT --disk $bad --disk $good >/tmp/job.log 2>&1
rc=$?
sed 's/^/  [job] /' /tmp/job.log /tmp/corrupt.log
check "the overwrite was made on the stick" 'grep -q "the stick holds the new bytes" /tmp/corrupt.log'
check "while the cache still held what was written" 'grep -q "the page cache still holds what was written" /tmp/corrupt.log'
check "the job ends as a failed read-back ($rc)" '[ $rc -eq 4 ] && grep -qx "Outcome: readBackFailed" /tmp/job.log'
check "the changed stick is named with its file" \
    'grep -qx "Drive /dev/$bad: FAILED read-back at media/target.bin (differs from what was written) — do not hand it out" /tmp/job.log'
check "the changed stick is never called safe" '! grep "/dev/$bad" /tmp/job.log | grep -q "safe to remove"'
check "the stick beside it passes" 'grep -qx "Drive /dev/$good: verified" /tmp/job.log && grep "/dev/$good" /tmp/job.log | grep -q "safe to remove"'
check "no success line" '! grep -q "Success" /tmp/job.log'

echo "read-back guest checks took ${SECONDS}s"
exit $fail
