#!/bin/bash
# Inside the test VM (see fit-bed.sh): payloads sized against what the job's
# fit check reckons (fitprobe) on real exFAT and FAT32 sticks. One just past
# the room is refused before the erase; those at 99 and 99.5 % of it are
# copied whole, without "No space left on device". Prints a line of figures
# per job. $1: the folder holding quillmere-batch, $2: fitprobe, $3: the
# folder of the stick images.
. "$(dirname "${BASH_SOURCE[0]}")/tester.sh"
copy_for_tester "$1/.."
B=/opt/qm/bin/quillmere-batch
probe=$2 images=$3
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
waitfor() { # waitfor SECONDS CONDITION
    local deadline=$((SECONDS + $1))
    until eval "$2"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.2; done
}
dev() { local d; d=$(bed-dev "$1") && echo "${d#/dev/}"; }

# Random bytes to cut files from, and many small files of uneven sizes in
# nested folders, made once per stick (each program start is slow under TCG):
# every part cluster and directory entry counts. Only the filler changes.
pool=/root/pool
head -c 120000000 /dev/urandom >$pool
base() { # base DIR
    local i
    for i in $(seq 1 300); do
        dd if=$pool of="$1/set$((i % 6))/deep$((i % 3))/file with a longer name $i.bin" bs=$(((i * 7919) % 60000 + 1)) \
            count=1 skip=$i status=none
    done
}
for stick in ex f32; do
    # Only folders that hold files: the job copies files, not empty folders.
    for k in 0 1 2 3 4 5; do mkdir -p /root/src-$stick/set$k/deep$((k % 3)); done
    base /root/src-$stick
done

# fill STICK FS PERMILLE: the filler that brings the source for that stick to
# PERMILLE of the room the fit check reckons; prints "room needed payload size unit".
fill() {
    local stick=$1 fs=$2 per=$3 src=/root/src-$1 size unit room needed filler
    : >"$src/filler.bin"
    size=$(blockdev --getsize64 /dev/$(dev $stick))
    read -r unit room needed < <("$probe" "$src" $fs $size)
    filler=$(((room * per / 1000 - needed) / unit * unit - 123))
    head -c $filler $pool >"$src/filler.bin"
    read -r unit room needed < <("$probe" "$src" $fs $size)
    echo "$room $needed $(du -sb --apparent-size "$src" | cut -f1) $size $unit"
}

replug() { bed-unplug $1 && bed-plug $1 && waitfor 60 "dev $1 >/dev/null" && udevadm settle; }

job() { # job STICK FS PERMILLE: one job; figures and outcome on one line
    local stick=$1 fs=$2 per=$3 room needed payload size unit rc d log=/tmp/fit-$1-$3.log
    read -r room needed payload size unit < <(fill $stick $fs $per)
    d=$(dev $stick)
    timeout 600 "$B" --no-verify --no-probe --source /root/src-$stick --label FIT --filesystem $fs --disk $d >$log 2>&1
    rc=$?
    printf 'FIGURES %s %s: stick %d B, room %d B (unit %d), needed %d B = %d.%d %% of room, payload %d B = %d.%02d %% of the stick -> exit %d\n' \
        $fs $per $size $room $unit $needed $((needed * 1000 / room / 10)) $((needed * 1000 / room % 10)) \
        $payload $((payload * 100 / size)) $((payload * 10000 / size % 100)) $rc
    # A failure's reason follows its line.
    grep -E -A3 "Payload|No space|❌" $log | sed "s/^/  [$fs $per] /"
    echo $rc >/tmp/fit-$1-$3.rc
}

for pair in "ex exFAT" "f32 fat32"; do
    read -r stick fs <<<"$pair"
    (
        # Just past the room: refused before anything is written.
        job $stick $fs 1003
        d=$(dev $stick)
        check "$fs: a payload past the room is refused before the erase" \
            '[ "$(cat /tmp/fit-$stick-1003.rc)" = 2 ] && grep -q "^  • Payload needs .* for files\.$" /tmp/fit-$stick-1003.log'
        check "$fs: and the stick is untouched" '[ -z "$(blkid -p /dev/$d)" ]'
        for per in 990 995; do
            job $stick $fs $per
            check "$fs at $per ‰ of the room: copied whole" \
                '[ "$(cat /tmp/fit-$stick-$per.rc)" = 0 ] && ! grep -q "No space left" /tmp/fit-$stick-$per.log'
            replug $stick
        done
        exit $fail
    ) &
done
for p in $(jobs -p); do wait $p || fail=1; done
# What is left on each stick after the fullest payload, read from its image.
for stick in ex f32; do
    loop=$(losetup -rfP --show "$images/$stick.img") && udevadm settle && mkdir -p /mnt/$stick && mount -o ro ${loop}p1 /mnt/$stick
    echo "FIGURES $stick after 99.5 %: $(df -B1 --output=size,avail /mnt/$stick | tail -1 | awk '{ print "volume " $1 " B, free " $2 " B" }'), type $(findmnt -no FSTYPE /mnt/$stick)"
    diff -rq /root/src-$stick /mnt/$stick >/tmp/diff-$stick 2>&1
    check "$stick holds the fullest payload byte for byte ($(head -3 /tmp/diff-$stick))" '[ ! -s /tmp/diff-$stick ]'
    umount /mnt/$stick; losetup -d $loop
done
echo "fit guest checks took ${SECONDS}s"
exit $fail
