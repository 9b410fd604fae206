#!/bin/bash
# Guest side of record-udisks.sh: builds each situation with the real tools on
# the emulated sticks, then records udisks' answers into $BED_OUT.
set -euo pipefail
out=$BED_OUT
snap() { # snap NAME: the whole object tree as udisks sees it now
    udevadm settle
    # Let udisks finish its own probing of what just changed.
    local prev="" cur
    for _ in $(seq 50); do
        cur=$(busctl --system --json=short call org.freedesktop.UDisks2 /org/freedesktop/UDisks2 \
            org.freedesktop.DBus.ObjectManager GetManagedObjects)
        [ "$cur" = "$prev" ] && break
        prev=$cur
        sleep 0.5
    done
    printf '%s\n' "$cur" >"$out/$1.json"
    lsblk -o NAME,SIZE,TYPE,FSTYPE,LABEL,MOUNTPOINTS,VENDOR,MODEL,SERIAL,TRAN >"$out/$1.lsblk.txt"
    echo "recorded $1"
}
gpt_data='type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7'

ex=$(bed-dev exfat) f32=$(bed-dev fat32) fl=$(bed-dev floppy) home=$(bed-dev home) mnt=$(bed-dev mounted)

snap 01-blank-sticks

# GPT + exFAT, as a computer would leave it; MBR + FAT32, as sticks come from
# the factory; a filesystem on the whole stick with no partition table.
echo "label: gpt" | sfdisk -q "$ex" && echo "$gpt_data" | sfdisk -q "$ex"
mkfs.exfat -L "EXFAT STICK" "${ex}1" >/dev/null
printf 'label: dos\ntype=c\n' | sfdisk -q "$f32"
mkfs.vfat -F 32 -n FAT32STICK "${f32}1" >/dev/null
mkfs.vfat -I -n SUPERFLOPPY "$fl" >/dev/null
snap 02-exfat-fat32-superfloppy

# A loop device (udisks lists it; our tool must not).
truncate -s 64M /root/loop.img
mkfs.exfat -L LOOPVOL /root/loop.img >/dev/null
udisksctl loop-setup --no-user-interaction -f /root/loop.img >/dev/null
snap 03-loop

# A stick partition mounted via udisks (/media/root/LABEL).
echo "label: gpt" | sfdisk -q "$mnt" && echo "$gpt_data" | sfdisk -q "$mnt"
mkfs.exfat -L "MOUNTED" "${mnt}1" >/dev/null
udevadm settle
udisksctl mount --no-user-interaction -b "${mnt}1" >/dev/null
snap 04-mounted

# A stick holding the guest's /home (a system started from USB keeps it).
echo "label: gpt" | sfdisk -q "$home"
printf 'size=1GiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\ntype=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' | sfdisk -q "$home"
mkfs.ext4 -q -L home "${home}2"
mkswap -L swap "${home}1" >/dev/null
udevadm settle
mount "${home}2" /home
swapon "${home}1"
snap 05-home-and-swap

# CanFormat answers (available, missing utility) or fails outright (the error
# text is what udisks gives for a type it never formats).
for fs in exfat vfat ext4 apfs hfsplus ntfs xfs; do
    printf '%s ' "$fs"
    busctl --system --json=short call org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager \
        org.freedesktop.UDisks2.Manager CanFormat s "$fs" 2>&1 || true
done >"$out/canformat.txt"
busctl --system --json=short get-property org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager \
    org.freedesktop.UDisks2.Manager SupportedFilesystems >"$out/supported-filesystems.json"

# Pulled out while mounted: the objects go away.
bed-unplug mounted
udevadm settle
snap 06-mounted-stick-unplugged
swapoff "${home}1"
umount /home
