#!/bin/bash
# A station on real sticks through our diskutil on udisks2 inside the test VM
# (see station-bed.sh). One FAIL line per broken check.
# $1: the folder holding quillmere-batch, $2: the folder of the stick images.
B="$1/quillmere-batch"
images=$2
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }
log=/tmp/station.log
# Waits until the station's output has COUNT lines matching PATTERN (ERE).
wait_lines() {
    local pattern=$1 count=$2 deadline=$((SECONDS + 400))
    until [ "$(grep -cE "$pattern" $log)" -ge "$count" ]; do
        if [ $SECONDS -ge $deadline ] || ! kill -0 $station 2>/dev/null; then
            echo "FAIL: no $count line(s) matching '$pattern'"; fail=1; return 1
        fi
        sleep 0.2
    done
}

src=/root/source
mkdir -p "$src/slides"
echo "Welcome to the workshop." >"$src/README.txt"
head -c 3000000 /dev/urandom >"$src/slides/day1.bin"
echo hidden >"$src/.hidden"
same() { # same DIR: every visible file of the source is there, byte for byte
    (cd "$src" && find . -type f ! -path '*/.*' -print0) |
        while IFS= read -r -d '' f; do cmp -s "$src/$f" "$1/$f" || { echo "  differs: $f"; return 1; }; done
}

# What the station must never touch: a stick present at start, and one too large.
p=$(dev p); w=$(dev w)
mkfs.vfat -n PRESENT /dev/$p >/dev/null && mkfs.vfat -n TOOBIG /dev/$w >/dev/null || { echo "FAIL: mkfs"; exit 1; }
udevadm settle
for s in w a b c; do bed-unplug $s || { echo "FAIL: unplug $s"; exit 1; }; done

timeout 1200 "$B" --station --source "$src" --label STATION --min-size 200M --max-size 500M --yes \
    --report /tmp/station.json >$log 2>&1 &
station=$!
wait_lines '^Waiting for sticks' 1
bed-plug a && wait_lines '^✅ .* safe to remove\.$' 1
bed-plug w && wait_lines '^⏭ .*left alone — it is larger than the 0\.5 GB the station takes\.$' 1
bed-plug b && wait_lines '^✅ .* safe to remove\.$' 2
bed-plug c && wait_lines '^✅ .* safe to remove\.$' 3
kill -INT $station
wait $station
rc=$?
sed 's/^/  [station] /' $log
check "the station ends with status 0 ($rc)" '[ $rc -eq 0 ]'
check "the summary counts three sticks and one left alone" \
    'grep -q "^Station stopped: 3 stick(s) prepared and safe to remove, 0 not safe, 1 left alone or refused\.$" $log'
check "the stick present at start is left alone" 'grep -q "^· $p · port .* attached before the station started — left alone\.$" $log'
for s in a b c; do
    S=${s^^}0001
    check "stick $s: one line, read back, safe to remove" \
        '[ "$(grep -cE "^✅ sd[a-z]+ · port [0-9]+-[0-9.]+ · serial $S \(.*\): read back and verified, ejected — safe to remove\.$" $log)" -eq 1 ]'
done
# By serial: a kernel name a powered-off stick freed may be another stick's now.
for s in a b c; do
    check "stick $s is powered off" '! bed-dev $s >/dev/null 2>&1'
done
check "the stick present at start keeps its volume" '[ "$(blkid -s LABEL -o value /dev/$p)" = PRESENT ]'
w=$(dev w)
check "the stick of the wrong size keeps its volume" '[ -n "$w" ] && [ "$(blkid -s LABEL -o value /dev/$w)" = TOOBIG ]'

# The report: one row per stick met, and each row says what the stick holds.
rows() { python3 -c "import json,sys; r=json.load(open('/tmp/station.json'))
for d in r['drives']: print(d['serial'], d['port'], d['outcome'], d['readBack'], d['eject'], d['bytesCopied'], d['label'])"; }
rows | sed 's/^/  [report] /'
payload=$(( $(stat -c %s "$src/README.txt") + 3000000 ))
for s in a b c; do
    S=${s^^}0001
    check "report: $S safe, verified, ejected, every byte" \
        'rows | grep -qE "^$S [0-9]+-[0-9.]+ safe verified ejected $payload STATION$"'
done
check "report: the large stick untouched" 'rows | grep -qE "^W0001 [0-9]+-[0-9.]+ untouched notRun notRun 0 STATION$"'
check "report: four rows" '[ "$(rows | wc -l)" -eq 4 ]'

# What reached the sticks, read from their images.
for n in a b c; do
    loop=$(losetup -rfP --show "$images/$n.img") && udevadm settle
    mkdir -p /mnt/$n && mount -o ro ${loop}p1 /mnt/$n
    check "stick $n: exFAT STATION" '[ "$(blkid -s TYPE -o value ${loop}p1)" = exfat ] && [ "$(blkid -s LABEL -o value ${loop}p1)" = STATION ]'
    check "stick $n holds every visible file, byte for byte" 'same /mnt/$n'
    check "stick $n has no hidden file" '[ ! -e /mnt/$n/.hidden ]'
    umount /mnt/$n; losetup -d $loop
done
echo "station guest checks took ${SECONDS}s"
exit $fail
