#!/bin/bash
# Our diskutil on udisks2, run as root inside the test VM on emulated sticks
# (see diskutil-bed.sh for the sticks). Prints one FAIL line per broken check.
# $1: the folder holding diskutil.
D="$1/diskutil"
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
# The stick mounted on /home below hides a build tree in a home folder: run copies.
copy_for_tester "$1/../.." && D=/opt/qm/libexec/quillmere/diskutil
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
waitfor() { # waitfor SECONDS CONDITION
    local deadline=$((SECONDS + $1))
    until eval "$2"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.2; done
}
key() { # key ID KEY: a string or integer value of "diskutil info -plist ID"
    "$D" info -plist "$1" | awk -v k="<key>$2</key>" '$0 ~ k { getline; gsub(/^[ \t]*<[a-z]+>|<\/[a-z]+>$/, ""); print; exit }'
}
flag() { "$D" info -plist "$1" | awk -v k="<key>$2</key>" '$0 ~ k { getline; gsub(/[ \t<>\/]/, ""); print; exit }'; }
dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }
ids() { "$D" list -plist external physical | awk '/<key>WholeDisks<\/key>/ { on = 1; next } on && /<\/array>/ { exit } on && /<array/ { next } on { gsub(/[ \t]*<\/?string>/, ""); print }'; }

ex=$(dev ex); fat=$(dev fat); par=$(dev par); busy=$(dev busy); home=$(dev home)
echo "sticks: ex=$ex fat=$fat par=$par busy=$busy home=$home"

# ---- the listing ----------------------------------------------------------------------
listed=$(ids | sort | xargs); expected=$(printf "%s\n" $ex $fat $par $busy $home | sort | xargs)
check "every stick listed as external ($listed)" '[ "$listed" = "$expected" ]'
check "model of $ex" '[ "$(key $ex MediaName)" = "SanDisk Ultra Fit" ]'
check "bus of $ex" '[ "$(key $ex BusProtocol)" = USB ]'
check "$ex is not internal" '[ "$(flag $ex Internal)" = false ]'
check "size of $ex" '[ "$(key $ex Size)" = "$(blockdev --getsize64 /dev/$ex)" ]'
check "no loop devices" '! "$D" list | grep -q loop'

# ---- a stick holding /home is internal and refused ----------------------------------------
sfdisk -q /dev/$home <<<'type=linux' >/dev/null 2>&1 && udevadm settle
mkfs.ext4 -q -L home /dev/${home}1 && mount /dev/${home}1 /home && echo kept >/home/canary
check "/home stick set up" '[ "$(cat /home/canary 2>/dev/null)" = kept ]'
waitfor 30 '[ "$(key ${home}1 MountPoint)" = /home ]'
check "/home stick is internal" '[ "$(flag $home Internal)" = true ]'
out=$("$D" eraseDisk ExFAT X GPT r$home 2>&1); rc=$?
check "erase of the /home stick refused ($rc: $out)" '[ $rc -eq 1 ] && [[ $out == *"/home"* ]]'
check "/home still mounted and intact" '[ "$(findmnt -no SOURCE /home)" = /dev/${home}1 ] && [ "$(cat /home/canary)" = kept ]'
check "eject of the /home stick refused" '! "$D" eject $home 2>/dev/null && findmnt /home >/dev/null'

# ---- refusals that touch nothing ----------------------------------------------------------------
before=$(blkid -o export /dev/$ex* | sort)
refuse() { # refuse TEXT ARGS...: exit 1 with TEXT on stderr, stdout empty
    local want=$1 out err rc; shift
    out=$("$D" "$@" 2>/tmp/err); rc=$?; err=$(cat /tmp/err)
    check "refused: $* ($rc: $err)" '[ $rc -eq 1 ] && [ -z "$out" ] && [[ $err == *"$want"* ]] && [ $(wc -l </tmp/err) -eq 1 ]'
}
refuse "not a whole disk" eraseDisk ExFAT X GPT ${home}1
refuse "Could not find disk: sdzz" eraseDisk ExFAT X GPT sdzz
refuse "APFS" eraseDisk APFS X GPT $ex
refuse "at most 11" eraseDisk "MS-DOS FAT32" TWELVECHARSX GPT $ex
refuse "cannot hold" eraseDisk "MS-DOS FAT32" "A:B" GPT $ex
check "refusals left $ex alone" '[ "$(blkid -o export /dev/$ex* | sort)" = "$before" ]'
lf=$("$D" listFilesystems -plist)
# HFS+ through our own formatter, the kernel's module found in the bed's modules.
check "listFilesystems: ExFAT, FAT32 and HFS+ available" '[ $(grep -c "<true/>" <<<"$lf") -eq 3 ]'
check "listFilesystems: a reason for APFS" '[ $(grep -c UnavailableReason <<<"$lf") -eq 1 ]'

# ---- erase three sticks at once, then read files back ----------------------------------------
"$D" eraseDisk ExFAT EXSTICK GPT r$ex >/tmp/ex.log 2>&1 &
p1=$!
"$D" eraseDisk "MS-DOS FAT32" FATSTICK GPT r$fat >/tmp/fat.log 2>&1 &
p2=$!
"$D" eraseDisk ExFAT PARSTICK GPT r$par >/tmp/par.log 2>&1 &
p3=$!
wait $p1; r1=$?; wait $p2; r2=$?; wait $p3; r3=$?
for n in ex fat par; do sed "s/^/  [$n] /" /tmp/$n.log; done
check "three erases in parallel succeed ($r1 $r2 $r3)" '[ $r1$r2$r3 = 000 ]'
check "erase prints its last line" 'tail -1 /tmp/ex.log | grep -qx "Finished erase on $ex"'
check "exFAT made (blkid)" '[ "$(blkid -s TYPE -o value /dev/${ex}1)" = exfat ] && [ "$(blkid -s LABEL -o value /dev/${ex}1)" = EXSTICK ]'
check "FAT32 made (blkid)" '[ "$(blkid -s TYPE -o value /dev/${fat}1)" = vfat ] && [ "$(blkid -s SEC_TYPE -o value /dev/${fat}1)" != msdos ] && [ "$(blkid -s LABEL -o value /dev/${fat}1)" = FATSTICK ]'
check "GPT on $ex" '[ "$(blkid -s PTTYPE -o value /dev/$ex)" = gpt ] && [ "$(lsblk -no PARTTYPE /dev/${ex}1)" = ebd0a0a2-b9e5-4433-87c0-68b6b72699c7 ]'
check "type of $fat as the platform says" '[ "$(key ${fat}1 FilesystemType)" = msdos ] && [ "$(key ${ex}1 FilesystemType)" = exfat ]'
for id in ${ex}1 ${fat}1 ${par}1; do
    mp=$(key $id MountPoint)
    check "$id mounted ($mp)" '[ -n "$mp" ] && findmnt -no SOURCE "$mp" | grep -qx /dev/$id'
    check "info by mount path of $id" '[ "$(key "$mp" DeviceIdentifier)" = $id ]'
    head -c 3000000 /dev/urandom >/tmp/payload.$id
    cp /tmp/payload.$id "$mp/payload.bin"
done

# ---- unmount, mount, and files survive ----------------------------------------------------------
check "unmountDisk $par" '"$D" unmountDisk $par >/dev/null && [ -z "$(key ${par}1 MountPoint)" ]'
check "mountDisk $par" '"$D" mountDisk $par >/dev/null && [ -n "$(key ${par}1 MountPoint)" ]'
check "file on $par after remount" 'cmp -s /tmp/payload.${par}1 "$(key ${par}1 MountPoint)/payload.bin"'

# ---- a busy stick does not eject; once free it does and goes away -----------------------------------
"$D" eraseDisk ExFAT BUSY GPT $busy >/dev/null 2>&1
bmp=$(key ${busy}1 MountPoint)
check "busy stick mounted" '[ -n "$bmp" ]'
echo held >"$bmp/held.txt"
sleep 600 <"$bmp/held.txt" &
holder=$!
out=$("$D" eject $busy 2>&1); rc=$?
check "eject of a busy stick fails naming the mount point and the holder ($rc: $out)" '[ $rc -eq 1 ] && [[ $out == *"$bmp"* ]] && [[ $out == *"PID $holder"* ]]'
check "busy stick still listed" 'ids | grep -qx $busy'
out=$("$D" unmountDisk force $busy 2>&1); rc=$?
check "a forced unmount of a busy stick fails too, leaving it mounted ($rc: $out)" '[ $rc -eq 1 ] && [ "$(findmnt -rno TARGET /dev/${busy}1)" = "$bmp" ]'
kill $holder; wait $holder 2>/dev/null
check "eject once free" '"$D" eject $busy >/dev/null'

# ---- eject: flushed, powered off, gone; files were on the stick ------------------------------------
for id in $ex $fat; do
    check "eject $id" '"$D" eject $id | grep -qx "Disk $id ejected"'
done
check "ejected sticks gone from the listing" 'waitfor 30 "! ids | grep -qxE \"$ex|$fat|$busy\""'
check "the others stay" 'ids | grep -qx $par'
check "no mount folder left behind" '[ -z "$(ls -A /media/root/EXSTICK /media/root/FATSTICK /media/root/BUSY 2>/dev/null)" ]'

# ---- as a normal user: not allowed outside a session, allowed in one by the stock policy ---------------
TD=/opt/qm/libexec/quillmere/diskutil
out=$(runuser -u tester -- "$TD" unmountDisk $par 2>&1); rc=$?
check "a normal user without a session is not allowed ($rc: $out)" '[ $rc -eq 1 ] && [[ $out == "Not allowed to change /dev/$par: start Quillmere from a desktop session, or as root for headless use" ]]'
check "and nothing changed" '[ -n "$(key ${par}1 MountPoint)" ]'
# What the session's user meets is a stick its own session mounted (udisks
# wants an administrator to unmount what another user mounted): root lets go
# of it, and the user mounts it.
"$D" unmountDisk $par >/dev/null
check "the desktop session's user mounts" 'bed-desktop "$TD" mountDisk $par >/dev/null && [[ "$(key ${par}1 MountPoint)" == /media/tester/* ]]'
out=$(bed-desktop "$TD" eraseDisk ExFAT USERSTICK GPT $par 2>&1); rc=$?
check "the desktop session's user erases ($rc: $out)" '[ $rc -eq 0 ] && [ "$(blkid -s LABEL -o value /dev/${par}1)" = USERSTICK ]'
check "the desktop session's user ejects" 'bed-desktop "$TD" eject $par >/dev/null'

echo "diskutil guest checks took ${SECONDS}s"
exit $fail
