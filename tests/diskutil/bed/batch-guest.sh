#!/bin/bash
# quillmere-batch on real sticks through our diskutil on udisks2 inside the test
# VM (see batch-bed.sh): as root, and once as a desktop user. One FAIL line per
# broken check.
# $1: the folder holding quillmere-batch, $2: the folder of the stick images.
B="$1/quillmere-batch"
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
images=$2
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }

# A source with nested folders, an empty file, a name with spaces and one of
# a few MiB, so the copy takes long enough to pull a stick out during it.
src=/root/source
mkdir -p "$src/docs/deep" "$src/media"
echo "read me" >"$src/README.txt"
: >"$src/empty.txt"
printf 'naïve café\n' >"$src/docs/deep/with space é.txt"
head -c 5000000 /dev/urandom >"$src/media/big.bin"
for i in $(seq 1 12); do head -c 2000000 /dev/urandom >"$src/media/part$i.bin"; done
# The second job's source: big enough that the copy is still writing when a
# stick is pulled out.
big=/root/bigsource
mkdir -p "$big"
for i in $(seq 1 8); do head -c 25000000 /dev/urandom >"$big/chunk$i.bin"; done
echo hidden >"$src/.hidden"
same() { # same DIR: every visible file of the source is there, byte for byte
    (cd "$src" && find . -type f ! -path '*/.*' -print0) |
        while IFS= read -r -d '' f; do cmp -s "$src/$f" "$1/$f" || { echo "  differs: $f"; return 1; }; done
}

# ---- a whole job on three sticks: erased, filled, ejected ---------------------------------------
a=$(dev a); b=$(dev b); c=$(dev c)
timeout 600 "$B" --no-probe --source "$src" --label QUILLTEST --filesystem exFAT --disk $a --disk $b --disk $c >/tmp/job1.log 2>&1
rc=$?
sed 's/^/  [job] /' /tmp/job1.log
check "the job succeeds ($rc)" '[ $rc -eq 0 ]'
check "every stick reported safe to remove" '[ $(grep -c "safe to remove" /tmp/job1.log) -ge 3 ]'
for d in $a $b $c; do
    check "$d is gone after the eject" '! [ -e /sys/block/$d ]'
done
# What reached the sticks, read from their images.
for n in a b c; do
    loop=$(losetup -rfP --show "$images/$n.img") && udevadm settle
    mkdir -p /mnt/$n && mount -o ro ${loop}p1 /mnt/$n
    check "stick $n: exFAT QUILLTEST" '[ "$(blkid -s TYPE -o value ${loop}p1)" = exfat ] && [ "$(blkid -s LABEL -o value ${loop}p1)" = QUILLTEST ]'
    check "stick $n holds every visible file, byte for byte" 'same /mnt/$n'
    check "stick $n has no hidden file" '[ ! -e /mnt/$n/.hidden ]'
    umount /mnt/$n; losetup -d $loop
done

# ---- a stick pulled out during the copy ---------------------------------------------------------------
x=$(dev x); y=$(dev y); z=$(dev z)
timeout 600 "$B" --no-probe --source "$big" --label PULLTEST --filesystem exFAT --disk $x --disk $y --disk $z >/tmp/job2.log 2>&1 &
job=$!
# Pull y once the copy has started on it.
deadline=$((SECONDS + 400))
ymp=
until [ -n "$ymp" ] && [ -n "$(find "$ymp" -type f 2>/dev/null | head -1)" ]; do
    [ $SECONDS -lt $deadline ] && kill -0 $job 2>/dev/null || break
    ymp=$(findmnt -rno TARGET /dev/${y}1 2>/dev/null)
    sleep 0.1
done
echo "pulling $y (mounted at $ymp) during the copy"
bed-unplug y
wait $job
rc=$?
sed 's/^/  [job] /' /tmp/job2.log
check "the job ends, not as a success ($rc)" '[ $rc -ne 0 ] && [ $rc -ne 124 ]'
check "the pulled stick is named" 'grep -q "/dev/$y" /tmp/job2.log'
check "the pulled stick is never called safe to remove" '! grep "/dev/$y" /tmp/job2.log | grep -q "safe to remove"'
check "no success line" '! grep -q "Success" /tmp/job2.log'
# The others hold every file copied so far, byte for byte: still mounted after
# a failed copy, or (had the copy finished first) read back from their images.
for n in x z; do
    d=$(eval echo \$$n)
    mp=$(findmnt -rno TARGET /dev/${d}1 2>/dev/null)
    loop=
    if [ -z "$mp" ]; then
        loop=$(losetup -rfP --show "$images/$n.img") && udevadm settle
        mp=/mnt/$n && mkdir -p $mp && mount -o ro ${loop}p1 $mp
    fi
    n_same=0 bad=0
    find "$mp" -type f -print0 >/tmp/files.$n
    while IFS= read -r -d '' f; do
        if cmp -s "$big/${f#"$mp"/}" "$f"; then n_same=$((n_same + 1)); else echo "  $d: ${f#"$mp"/} differs"; bad=$((bad + 1)); fi
    done </tmp/files.$n
    check "$d holds the files copied so far, byte for byte ($n_same same, $bad not)" '[ $n_same -ge 1 ] && [ $bad -eq 0 ]'
    [ -n "$loop" ] && { umount $mp; losetup -d $loop; }
done
check "nothing landed on the guest's own disk" '[ -z "$ymp" ] || [ -z "$(find "$ymp" -type f 2>/dev/null)" ]'

# ---- the job as a desktop user, one stick held busy ------------------------------------------------
# A process holding a file open on
# one stick makes that stick's eject fail: the job ends as an incomplete eject.
u=$(dev u); v=$(dev v)
copy_for_tester "$1/.." && UB=/opt/qm/bin/quillmere-batch
usrc=/home/tester/source
cp -r "$src" "$usrc" && chown -R tester: "$usrc"
# Hold the first file that appears on v's fresh volume until the job has ended.
(
    deadline=$((SECONDS + 400))
    while [ $SECONDS -lt $deadline ]; do
        mp=$(findmnt -rno TARGET /dev/${v}1 2>/dev/null)
        f=$([ -n "$mp" ] && find "$mp" -type f 2>/dev/null | head -1)
        if [ -n "$f" ]; then
            exec 3<"$f"
            echo "holding $f"
            while [ ! -e /tmp/job3.done ]; do sleep 0.2; done
            exit 0
        fi
        sleep 0.05
    done
) &
holder=$!
timeout 600 bed-desktop "$UB" --no-probe --source "$usrc" --label USERTEST --filesystem exFAT --disk $u --disk $v >/tmp/job3.log 2>&1
rc=$?
: >/tmp/job3.done
wait $holder
sed 's/^/  [job] /' /tmp/job3.log
check "the desktop user's job ends as an incomplete eject ($rc)" '[ $rc -eq 3 ]'
check "the free stick is ejected and gone" '! [ -e /sys/block/$u ]'
check "the held stick is never called safe to remove" '! grep "/dev/$v" /tmp/job3.log | grep -q "safe to remove"'
check "the held stick is still attached and mounted" '[ -n "$(findmnt -rno TARGET /dev/${v}1)" ]'
vmp=$(findmnt -rno TARGET /dev/${v}1)
check "the held stick holds every visible file, byte for byte" '[ -n "$vmp" ] && same "$vmp"'
loop=$(losetup -rfP --show "$images/u.img") && udevadm settle
mkdir -p /mnt/ua && mount -o ro ${loop}p1 /mnt/ua
check "the user's ejected stick holds every visible file, byte for byte" 'same /mnt/ua'
umount /mnt/ua; losetup -d $loop

# ---- HFS+ as the desktop user, made by our own formatter ------------------------------------------
rm -rf "$big" # the guest's files live in its memory
bash "$(dirname "${BASH_SOURCE[0]}")/hfs-guest.sh" "$1" "$images" || fail=1

echo "batch guest checks took ${SECONDS}s"
exit $fail
