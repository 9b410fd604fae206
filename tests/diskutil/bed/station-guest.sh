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

# No --yes: the station waits for Enter, and a person plugs their own stick
# in meanwhile to look at it. Whatever is attached at Enter is theirs.
rm -f /tmp/enter && mkfifo /tmp/enter
timeout 1200 "$B" --station --no-probe --source "$src" --label STATION --min-size 200M --max-size 500M \
    --report /tmp/station.json --log /tmp/station-jobs.log </tmp/enter >$log 2>&1 &
station=$!
exec 3>/tmp/enter
wait_lines '^Press Enter to start taking sticks' 1
bed-plug e && udevadm settle
e=$(dev e)
mkfs.vfat -n MYFILES /dev/$e >/dev/null && udevadm settle && sleep 2
own_sum=$(sha256sum </dev/$e)
echo >&3
wait_lines "^PORT .* · LEFT ALONE — it was attached when the station started taking sticks \($e · serial E0001 " 1
wait_lines '^Waiting for sticks' 1
# A loose plug, a hub reset: the person's stick comes back as a new attachment
# and is still theirs, said again; it is never taken.
bed-unplug e && bed-plug e && udevadm settle
wait_lines "^PORT .* · LEFT ALONE — it was attached when the station started taking sticks \(sd[a-z]+ · serial E0001 " 2
e=$(dev e)
# Stick a drops off right after its erase and comes back (the same image, a new
# attachment): it gets no second job while its first runs.
bed-plug a
deadline=$((SECONDS + 300))
until grep -q " erased + formatted ExFAT 'STATION'" /tmp/station-jobs.log 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "FAIL: stick a was never erased"; break; }
    sleep 0.1
done
bed-unplug a && bed-plug a
wait_lines '^PORT .* · READY — pull it \(#[0-9]+ sd[a-z]+ · serial A0001 ' 1
bed-plug w && wait_lines '^PORT .* · LEFT ALONE — it is larger than the 0\.5 GB the station takes ' 1
bed-plug b && wait_lines '^PORT .* · READY — pull it ' 2
bed-plug c && wait_lines '^PORT .* · READY — pull it ' 3
kill -INT $station
wait $station
rc=$?
exec 3>&-
sed 's/^/  [station] /' $log
check "the station ends with status 0 ($rc)" '[ $rc -eq 0 ]'
check "the summary counts three sticks and the three left alone (two at Enter, one too large)" \
    'grep -q "^Station stopped: 3 stick(s) prepared and safe to remove, 0 not safe, 3 left alone or refused\.$" $log'
check "the stick present at start is left alone" 'grep -qE "^PORT .* · LEFT ALONE — .* \($p · serial P0001 " $log'
check "the stick plugged in before Enter is untouched, byte for byte" '[ "$(sha256sum </dev/$e)" = "$own_sum" ]'
check "the stick plugged in before Enter gets no job, even back after a re-plug" '! grep -q "TAKEN #[0-9]* — .*serial E0001" $log'
for s in a b c; do
    S=${s^^}0001
    check "stick $s: one READY line, read back" \
        '[ "$(grep -cE "^PORT [0-9]+-[0-9.]+ · READY — pull it \(#[0-9]+ sd[a-z]+ · serial $S · .*: read back and verified, ejected\)$" $log)" -eq 1 ]'
done
# One job at a time on stick a: a second one only after the first ended.
taken_a=$(grep -c "TAKEN #[0-9]* — .*serial A0001" $log)
check "stick a: at most two jobs ($taken_a)" '[ "$taken_a" -le 2 ]'
if [ "$taken_a" -eq 2 ]; then
    check "stick a: the second job starts after the first ended" \
        '[ "$(grep -nE "REMOVED TOO EARLY .*serial A0001" $log | head -1 | cut -d: -f1)" -lt "$(grep -nE "TAKEN #[0-9]+ — .*serial A0001" $log | tail -1 | cut -d: -f1)" ]'
fi
# Whether it is seen back before its first job ends is the kernel's timing; the
# wait it then gets is checked on the simulated bay.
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
check "report: the large stick left alone" 'rows | grep -qE "^W0001 [0-9]+-[0-9.]+ leftAlone notRun notRun 0 $"'
check "report: the stick plugged in before Enter left alone" 'rows | grep -qE "^E0001 [0-9]+-[0-9.]+ leftAlone notRun notRun 0 $"'
check "report: the stick present at start left alone" 'rows | grep -qE "^P0001 [0-9]+-[0-9.]+ leftAlone notRun notRun 0 $"'
check "report: a row per job and one for each stick left alone" '[ "$(rows | wc -l)" -eq $((5 + taken_a)) ]'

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
