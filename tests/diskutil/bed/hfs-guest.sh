#!/bin/bash
# A whole batch onto three HFS+ sticks as the desktop user, in the desktop
# session with the package's polkit rule, inside the test VM:
# nested folders, Unicode names and a 100 MB file, read back after a remount by
# the kernel's own hfsplus driver. One FAIL line per broken check.
# $1: the folder holding quillmere-batch, $2: the folder of the stick images;
# sticks hfa, hfb and hfc. Run on its own (in a bed with --session tester) or
# from batch-guest.sh.
bin=$1 images=$2
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
hfail=0
hcheck() { if ! eval "$2"; then echo "FAIL: $1"; hfail=1; fi; }
started=$SECONDS
[ -x /opt/qm/bin/quillmere-batch ] || copy_for_tester "$bin/.."
# The formatter has udisks open the stick: the package's rule lets the session.
hcheck "the package's polkit rule is taken up" 'install_package_rule'

UB=/opt/qm/bin/quillmere-batch

lf=$(bed-desktop /opt/qm/libexec/quillmere/diskutil listFilesystems)
hcheck "the desktop user is offered HFS+ ($lf)" 'grep -q "\"HFS+\" *yes" <<<"$lf"'

src=/home/tester/hfs-source
mkdir -p "$src/Été/naïve/深い" "$src/東京" "$src/media"
printf 'crème brûlée\n' >"$src/Été/naïve/menu ☕.txt"
printf 'データ\n' >"$src/東京/データ.txt"
head -c 3000 /dev/urandom >"$src/Été/naïve/深い/øre.bin"
echo "read me" >"$src/README.txt"
: >"$src/empty"
head -c 100000000 /dev/urandom >"$src/media/big.bin"
echo hidden >"$src/.hidden"
chown -R tester: "$src"
hsame() { # hsame DIR: every visible file of the source is there, byte for byte
    local n=0 f
    while IFS= read -r -d '' f; do
        cmp -s "$src/$f" "$1/$f" || { echo "  differs: $f"; return 1; }
        n=$((n + 1))
    done < <(cd "$src" && find . -type f ! -path '*/.*' -print0)
    echo "  $1: $n files the same"
}

a=$(bed-dev hfa) b=$(bed-dev hfb) c=$(bed-dev hfc)
a=${a#/dev/} b=${b#/dev/} c=${c#/dev/}
dmesg -C
# A fresh volume, as the desktop user: the kernel mounts it writable. (The
# job's mounts are its own; the images are read-only in here.)
out=$(bed-desktop /opt/qm/libexec/quillmere/diskutil eraseDisk HFS+ Fresh GPT $a 2>&1)
rc=$?
mp=$(findmnt -rno TARGET /dev/${a}1)
hcheck "diskutil makes a fresh HFS+ volume as the desktop user ($rc: $out)" '[ $rc -eq 0 ] && [ -n "$mp" ]'
hcheck "the kernel mounts it read-write as hfsplus ($(findmnt -no FSTYPE,OPTIONS /dev/${a}1))" \
    '[ "$(findmnt -no FSTYPE /dev/${a}1)" = hfsplus ] && [[ ",$(findmnt -no OPTIONS /dev/${a}1)," == *,rw,* ]]'
hcheck "the desktop user writes to it" 'runuser -u tester -- sh -c "echo x >\"$mp/written\"" && [ "$(cat "$mp/written")" = x ]'
t0=$SECONDS
timeout 900 bed-desktop "$UB" --no-probe --source "$src" --label Été --filesystem hfsPlus \
    --disk $a --disk $b --disk $c >/tmp/hfsjob.log 2>&1
rc=$?
echo "HFS+ job: ${rc}, $((SECONDS - t0))s"
sed 's/^/  [hfs job] /' /tmp/hfsjob.log
hcheck "the HFS+ job succeeds ($rc)" '[ $rc -eq 0 ]'
hcheck "every HFS+ stick reported safe to remove" '[ $(grep -c "safe to remove" /tmp/hfsjob.log) -ge 3 ]'

# The sticks as ejected, mounted again from their images by the kernel.
label=$(python3 -c 'import unicodedata; print(unicodedata.normalize("NFD", "Été"))')
for n in hfa hfb hfc; do
    loop=$(losetup -rfP --show "$images/$n.img") && udevadm settle
    hcheck "$n: HFS+ named Été, decomposed" '[ "$(blkid -s TYPE -o value ${loop}p1)" = hfsplus ] && [ "$(blkid -s LABEL -o value ${loop}p1)" = "$label" ]'
    hcheck "$n: an Apple HFS partition" '[ "$(blkid -p -s PART_ENTRY_TYPE -o value ${loop}p1)" = 48465300-0000-11aa-aa11-00306543ecac ]'
    mkdir -p /mnt/$n && mount -t hfsplus -o ro ${loop}p1 /mnt/$n
    hcheck "$n holds every visible file, byte for byte" 'hsame /mnt/$n'
    hcheck "$n has no hidden file" '[ ! -e /mnt/$n/.hidden ]'
    umount /mnt/$n; losetup -d $loop
done
kernel=$(dmesg | grep -i hfs)
[ -z "$kernel" ] || sed 's/^/  [kernel] /' <<<"$kernel"
hcheck "the kernel logged no HFS+ trouble" '! grep -qiE "error|corrupt|invalid|inconsistent|unable|fail|bad|read-only|fsck" <<<"$kernel"'
echo "HFS+ guest checks took $((SECONDS - started))s"
[ $hfail -eq 0 ]
