#!/bin/bash
# Inside the test VM (see swap-bed.sh): our diskutil's activity follows sticks
# plugged and pulled over QMP, and a stick swapped for another after the pick
# (at the pre-flight, then as the disk tool starts its erase) leaves the one
# that took its kernel name untouched. One FAIL line per broken check.
# $1: the folder holding quillmere-batch.
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
copy_for_tester "$1/.."
B=/opt/qm/bin/quillmere-batch
T=/opt/qm/libexec/quillmere/diskutil
mv "$T" "$T.real" && cp "$(dirname "${BASH_SOURCE[0]}")/swap-shim.sh" "$T" && chmod 755 "$T"
D=$T.real
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
waitfor() { # waitfor SECONDS CONDITION
    local deadline=$((SECONDS + $1))
    until eval "$2"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.2; done
}
dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }
serial() { awk -v n="$1" '$1 == n { print $2 }' /bed/ctl/sticks; }
ids() { "$D" list -plist external physical | awk '/<key>WholeDisks<\/key>/ { on = 1; next } on && /<\/array>/ { exit } on && /<array/ { next } on { gsub(/[ \t]*<\/?string>/, ""); print }'; }
# Lines of the activity log past line $1 that start with $2 and hold $3.
news() { tail -n +$(($1 + 1)) /tmp/activity.log | grep "^\*\*\*$2 ('$3'" | grep -q "$4"; }

pick=$(dev pick)
echo "picked stick: $pick"

# ---- diskutil activity: a line for each stick plugged or pulled ----------------------------------
"$D" activity >/tmp/activity.log 2>/tmp/activity.err &
act=$!
check "activity starts and lists the stick there ($(cat /tmp/activity.err))" \
    'waitfor 60 "grep -qx \"\*\*\*DAIdle\" /tmp/activity.log" && grep -q "^\*\*\*DiskAppeared ('"'"'$pick'"'"'" /tmp/activity.log'
declare -A sums
for s in swap1 swap2; do
    n=$(wc -l </tmp/activity.log)
    bed-plug $s
    d=$(dev $s)
    check "a line appears when $s is plugged in" 'waitfor 60 "news $n DiskAppeared $d $(serial $s)"'
    check "and the listing shows $d" 'ids | grep -qx "$d"'
    # Something worth keeping on it: a partition map, a volume and a file;
    # swap1's volume is exFAT, what the job itself makes.
    sfdisk -q /dev/$d <<<'type=7' >/dev/null 2>&1 && udevadm settle
    if [ $s = swap1 ]; then mkfs.exfat -L KEEP /dev/${d}1 >/dev/null; else mkfs.vfat -n KEEP /dev/${d}1 >/dev/null; fi
    mkdir -p /mnt/keep && mount /dev/${d}1 /mnt/keep && echo "still here" >/mnt/keep/keep.txt && umount /mnt/keep
    sums[$s]=$(sha256sum </dev/$d)
    n=$(wc -l </tmp/activity.log)
    bed-unplug $s
    check "a line appears when $s is pulled" 'waitfor 60 "news $n DiskDisappeared $d $(serial $s)"'
    check "and the listing no longer shows $d" '! ids | grep -qx "$d"'
done
sed 's/^/  [activity] /' /tmp/activity.log

src=/root/source
mkdir -p "$src" && echo payload >"$src/a.txt"
# untouched NAME: stick NAME, now at the picked kernel name, holds what it held.
untouched() { [ "$(dev $1)" = "$pick" ] && [ "$(sha256sum </dev/$pick)" = "${sums[$1]}" ]; }

# ---- swapped during the pre-flight: the engine's own look finds it -----------------------------------
swapjob() { # swapjob CASE AT OUT IN
    export QM_SWAP_DIR=/tmp/swap-$1 QM_SWAP_AT=$2 QM_SWAP_OUT=$3 QM_SWAP_IN=$4
    mkdir -p $QM_SWAP_DIR
    timeout 600 "$B" --no-probe --source "$src" --label SWAPTEST --filesystem exFAT --disk $pick >/tmp/job-$1.log 2>&1
    rc=$?
    sed "s/^/  [$1] /" /tmp/job-$1.log $QM_SWAP_DIR/swap.log
    unset QM_SWAP_DIR QM_SWAP_AT QM_SWAP_OUT QM_SWAP_IN
}
swapjob preflight "list -plist $pick" pick swap1
check "pre-flight: the swap was made and took $pick" 'grep -q "swapped pick for swap1 at /dev/$pick" /tmp/swap-preflight/swap.log'
check "pre-flight: the job fails ($rc)" '[ $rc -eq 1 ]'
check "pre-flight: the job names the drive that changed" \
    'grep -q "/dev/$pick is no longer the drive that was picked (picked: \[SanDisk Ultra Fit\]" /tmp/job-preflight.log'
check "pre-flight: nothing was erased" 'grep -qx "Aborting — nothing was erased." /tmp/job-preflight.log && ! grep -q "^eraseDisk" /tmp/swap-preflight/calls'
check "pre-flight: the stick that took $pick is as it was" 'untouched swap1'
check "activity told the two sticks at $pick apart" 'grep "^\*\*\*DiskAppeared ('"'"'$pick'"'"'" /tmp/activity.log | grep -q "$(serial swap1)"'

# ---- swapped as the disk tool starts its erase: only the tool's own look stands ------------------------
swapjob erase "eraseDisk *" swap1 swap2
check "erase: the swap was made and took $pick" 'grep -q "swapped swap1 for swap2 at /dev/$pick" /tmp/swap-erase/swap.log'
check "erase: the disk tool was asked to erase" 'grep -q "^eraseDisk ExFAT SWAPTEST GPT r$pick" /tmp/swap-erase/calls'
check "erase: the job fails ($rc)" '[ $rc -eq 1 ]'
check "erase: the job names the drive that changed" \
    'grep -q "/dev/$pick is no longer the drive that was picked (picked: \[Samsung BAR Plus\]" /tmp/job-erase.log'
check "erase: never called erased or safe" '! grep -q "erased + formatted\|safe to remove" /tmp/job-erase.log'
check "erase: the stick that took $pick is as it was" 'untouched swap2'

# ---- swapped after the erase, as the job verifies the fresh volume: every later step is held to the
# picked stick, so nothing is written on, mounted from or ejected off the one that took its name ------
swapjob aftererase "info -plist /media/*" swap2 swap1
check "after the erase: the swap was made and took $pick" 'grep -q "swapped swap2 for swap1 at /dev/$pick" /tmp/swap-aftererase/swap.log'
check "after the erase: the picked stick was erased first" 'grep -q "/dev/$pick erased + formatted" /tmp/job-aftererase.log'
check "after the erase: the job fails ($rc)" '[ $rc -ne 0 ]'
check "after the erase: the job names the drive that changed" \
    'grep -q "/dev/$pick is no longer the drive that was picked (picked: \[PNY USB 3.2 Elite\].*there now: \[Samsung BAR Plus\]" /tmp/job-aftererase.log'
check "after the erase: never called safe" '! grep -q "safe to remove" /tmp/job-aftererase.log'
check "after the erase: nothing mounted, unmounted, ejected or erased after the swap" \
    '! sed -n "/^info -plist \/media\//,\$p" /tmp/swap-aftererase/calls | grep -q "^\(mountDisk\|unmountDisk\|eject\|eraseDisk\)"'
check "after the erase: the stick that took $pick is as it was, its exFAT volume and file" 'untouched swap1'

check "activity still runs" 'kill -0 $act'
kill $act
echo "swap guest checks took ${SECONDS}s"
exit $fail
