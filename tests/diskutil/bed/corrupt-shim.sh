#!/bin/bash
# Stands in for our diskutil. The job asks it where a stick's volume lives
# right after that stick's own flush and before reading it back; the first
# such question about $QM_CORRUPT_DISK's volume once $QM_CORRUPT_FILE is on
# it overwrites 4 KiB in the middle of that file straight on the raw device,
# under the mounted filesystem and past every cache, so the file's cached
# pages still hold what was written; then the real tool answers. What it did
# goes to $QM_CORRUPT_LOG; with $QM_CORRUPT_SOURCE (the source's copy of the
# file) it also tells whether the cache still answers with what was written.
real="${BASH_SOURCE[0]}.real"
mnt=""
if [ -n "${QM_CORRUPT_DISK:-}" ] && [ "$1 $2" = "info -plist" ]; then
    mnt=$(findmnt -rno TARGET "/dev/${QM_CORRUPT_DISK}1" | sed 's/\\x20/ /g')
fi
if [ -n "$mnt" ] && [ "$3" = "$mnt" ] && [ -f "$mnt/$QM_CORRUPT_FILE" ] && mkdir "$QM_CORRUPT_LOG.done" 2>/dev/null; then
    {
        disk=$QM_CORRUPT_DISK part=${QM_CORRUPT_DISK}1
        f="$mnt/$QM_CORRUPT_FILE"
        # The file's first extent, in 512-byte units from the partition's start.
        read -r first count < <(filefrag -e -b512 "$f" |
            sed -n 's/^ *0: *[0-9]*\.\. *[0-9]*: *\([0-9]*\)\.\. *[0-9]*: *\([0-9]*\):.*/\1 \2/p')
        start=$(cat /sys/class/block/$part/start)
        if [ -n "$first" ] && [ "${count:-0}" -ge 16 ]; then
            at=$(((start + first + count / 2) / 8 * 8 * 512))
            head -c 4096 /dev/urandom >"$QM_CORRUPT_LOG.bytes"
            dd if="$QM_CORRUPT_LOG.bytes" of=/dev/$disk bs=4096 seek=$at count=1 oflag=seek_bytes,direct conv=notrunc,fsync status=none &&
                echo "overwrote 4096 bytes of $f at byte $at of /dev/$disk"
            # Read straight from the stick: the new bytes are there.
            dd if=/dev/$disk bs=4096 skip=$at count=1 iflag=skip_bytes,direct status=none | cmp -s - "$QM_CORRUPT_LOG.bytes" &&
                echo "the stick holds the new bytes"
            # Read through the cache: it still answers with what was written,
            # so a read-back served from memory would pass the stick.
            [ -z "${QM_CORRUPT_SOURCE:-}" ] || ! cmp -s "$f" "$QM_CORRUPT_SOURCE" ||
                echo "the page cache still holds what was written"
        else
            echo "no extent found for $f"; filefrag -v -e -b512 "$f"
        fi
    } >>"$QM_CORRUPT_LOG" 2>&1
fi
exec "$real" "$@"
