#!/bin/bash
# Inside the test VM (see luks-bed.sh): sticks holding an unlocked LUKS volume,
# and the FAT32 label the real formatter writes. One FAIL line per broken check.
# $1: the folder holding quillmere-batch, $2: the folder of the stick images.
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
# The stick mounted on /home below would hide a build tree in a home folder.
copy_for_tester "$1/.."
B=/opt/qm/bin/quillmere-batch
D=/opt/qm/libexec/quillmere/diskutil
images=$2
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
waitfor() { # waitfor SECONDS CONDITION
    local deadline=$((SECONDS + $1))
    until eval "$2"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.2; done
}
flag() { "$D" info -plist "$1" | awk -v k="<key>$2</key>" '$0 ~ k { getline; gsub(/[ \t<>\/]/, ""); print; exit }'; }
dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }
ids() { "$D" list -plist external physical | awk '/<key>WholeDisks<\/key>/ { on = 1; next } on && /<\/array>/ { exit } on && /<array/ { next } on { gsub(/[ \t]*<\/?string>/, ""); print }'; }
image() { # image NAME: mounts the first partition of stick NAME's image read-only at /mnt/NAME
    loop=$(losetup -rfP --show "$images/$1.img") && udevadm settle && mkdir -p /mnt/$1 && mount -o ro ${loop}p1 /mnt/$1
}
unimage() { umount /mnt/$1; losetup -d $loop; }

lh=$(dev lhome); lm=$(dev lmedia); fat=$(dev fat)
echo "sticks: lhome=$lh lmedia=$lm fat=$fat"
modprobe dm_crypt
key=/root/luks.key
printf 'not a secret' >$key
luks() { # luks DEV: one partition holding LUKS2
    sfdisk -q /dev/$1 <<<'type=linux' >/dev/null 2>&1 && udevadm settle &&
        cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file $key /dev/${1}1
}
src=/root/source
mkdir -p "$src" && echo payload >"$src/a.txt" && head -c 2000000 /dev/urandom >"$src/b.bin"

# ---- unlocked and mounted at /home: internal, refused ------------------------------------------------
luks $lh && cryptsetup open --key-file $key /dev/${lh}1 qmhome && mkfs.ext4 -q /dev/mapper/qmhome &&
    mount /dev/mapper/qmhome /home && echo kept >/home/canary
check "/home on an unlocked LUKS stick" '[ "$(cat /home/canary 2>/dev/null)" = kept ]'
check "the /home stick is internal" 'waitfor 30 "[ \"\$(flag $lh Internal)\" = true ]"'
check "and listed among the internal disks" '"$D" list -plist internal | grep -q "<string>$lh</string>"'
out=$("$D" eraseDisk ExFAT X GPT r$lh 2>&1); rc=$?
check "erase of the /home stick refused ($rc: $out)" '[ $rc -eq 1 ] && [[ $out == *"/home"* ]]'
out=$("$B" --no-probe --source "$src" --label X --disk $lh 2>&1); rc=$?
check "quillmere-batch refuses it ($rc: $out)" '[ $rc -eq 2 ] && [[ $out == *"not an attached external drive"*"nothing was erased"* ]]'
check "/home still mounted, unlocked and intact" \
    '[ "$(findmnt -no SOURCE /home)" = /dev/mapper/qmhome ] && [ "$(cat /home/canary)" = kept ] && cryptsetup isLuks /dev/${lh}1'
umount /home && cryptsetup close qmhome

# ---- unlocked and mounted under /media, as a desktop does it --------------------------------------
luks $lm
clear=$(udisksctl unlock -b /dev/${lm}1 --key-file $key | sed -n 's/^Unlocked .* as \(\/dev\/[^.]*\)\.$/\1/p')
mkfs.exfat -L SECRET "$clear" >/dev/null && udevadm settle
mp=$(udisksctl mount -b "$clear" | sed -n 's/^Mounted .* at \(.*\)$/\1/p')
mkdir -p "$mp/src" && echo mine >"$mp/src/mine.txt" && echo kept >"$mp/canary"
check "an unlocked LUKS stick mounted under /media ($clear at $mp)" '[[ $mp == /media/* ]] && [ "$(cat "$mp/canary")" = kept ]'
check "it is external" 'ids | grep -qx $lm'

# A source on it: that stick is the one the source lives on.
out=$("$B" --no-probe --source "$mp/src" --label X --disk $lm 2>&1); rc=$?
echo "$out" | sed 's/^/  [source job] /'
check "a source on it protects it ($rc)" '[ $rc -eq 1 ] && grep -q "The source folder is on /dev/$lm.*nothing was erased" <<<"$out"'
# As a job calls it: with the source named and the disk held to its identity.
ident() { "$D" info -plist "$1" | awk '/<key>QuillmereIdentity<\/key>/ { getline; sub(/^[ \t]*<string>/, ""); sub(/<\/string>.*/, ""); print; exit }'; }
out=$(QUILLMERE_EXPECT_IDENTITY="$(ident $lm)" QUILLMERE_SOURCE="$mp/src" "$D" eraseDisk ExFAT X GPT r$lm 2>&1); rc=$?
check "and the disk tool refuses it too ($rc: $out)" '[ $rc -eq 1 ] && [[ $out == *"internal disk"* ]]'
out=$(QUILLMERE_SOURCE="$mp/src" "$D" eraseDisk ExFAT X GPT r$lm 2>&1); rc=$?
check "as it refuses a job's erase named without an identity ($rc: $out)" '[ $rc -eq 1 ] && [[ $out == *"without the identity it must have"* ]]'
check "still unlocked, mounted and intact" '[ "$(cat "$mp/canary")" = kept ] && [ -e "$clear" ] && cryptsetup isLuks /dev/${lm}1'

# A source elsewhere: torn down (unmounted, locked) and erased.
"$B" --no-probe --source "$src" --label FRESH --disk $lm >/tmp/luks-job.log 2>&1; rc=$?
sed 's/^/  [erase job] /' /tmp/luks-job.log
check "the LUKS stick is torn down, erased and filled ($rc)" '[ $rc -eq 0 ] && grep -q "Drive /dev/$lm: verified" /tmp/luks-job.log'
check "its cleartext device is gone" '[ ! -e "$clear" ] && ! ls /sys/block | grep -q "^dm-"'
check "nothing is left mounted at $mp" '! findmnt "$mp" >/dev/null'
image lmedia
check "the stick holds the fresh exFAT volume, not LUKS" \
    '[ "$(blkid -s TYPE -o value ${loop}p1)" = exfat ] && [ "$(blkid -s LABEL -o value ${loop}p1)" = FRESH ] && cmp -s "$src/b.bin" /mnt/lmedia/b.bin'
unimage lmedia

# ---- FAT32 labels: what the job writes is what the stick gets ------------------------------------
# fatlabel reads the name back from the code page it was written in.
fatname() { LANG=C.UTF-8 fatlabel "$1" 2>/dev/null; }
# Accented letters and letters outside FAT's code page, as the window takes them.
typed="Été Łódź"
"$B" --no-probe --source "$src" --label "$typed" --filesystem fat32 --disk $fat >/tmp/fat-job.log 2>&1; rc=$?
sed 's/^/  [fat32 job] /' /tmp/fat-job.log
shown=$(sed -n "s/^🧹 Erasing .* as MS-DOS (FAT32) '\(.*\)'…$/\1/p" /tmp/fat-job.log)
check "FAT32 job labelled '$typed' ('$shown') succeeds ($rc)" '[ $rc -eq 0 ]'
image fat
check "the stick's label is '$shown' (boot sector: $(fatname ${loop}p1), blkid: $(blkid -s LABEL -o value ${loop}p1))" \
    '[ -n "$shown" ] && [ "$(fatname ${loop}p1)" = "$shown" ] && [ "$(blkid -s LABEL -o value ${loop}p1)" = "$shown" ]'
unimage fat
bed-unplug fat && bed-plug fat
waitfor 60 'fat=$(dev fat)' && udevadm settle
# A name the formatter cannot write is refused before anything is written.
before=$(sha256sum </dev/$fat)
for name in "ŁÓDŹ" "ÉTÉ"; do
    out=$("$D" eraseDisk "MS-DOS FAT32" "$name" GPT r$fat 2>&1); rc=$?
    check "the disk tool refuses the FAT32 name $name ($rc: $out)" '[ $rc -eq 1 ] && [[ $out == *"cannot hold"* ]]'
    truncate -s 64M /tmp/scratch.img
    check "and the formatter itself cannot write it" '! LANG=C.UTF-8 mkfs.vfat -F 32 -n "$name" /tmp/scratch.img >/dev/null 2>&1'
    rm -f /tmp/scratch.img
done
check "the refusals left the stick alone" '[ "$(sha256sum </dev/$fat)" = "$before" ]'

echo "luks guest checks took ${SECONDS}s"
exit $fail
