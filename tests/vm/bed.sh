#!/usr/bin/env bash
# Test bed: Debian 12's own kernel in QEMU with emulated USB sticks, running one
# command inside as root. The guest's root is this machine's root, read-only
# over 9p, under an overlay kept in guest RAM: host programs run unchanged and
# nothing on this machine is written, except the --out folder.
#
#   bed.sh setup                 fetch the kernel (apt-get download, unpacked into
#                                the cache, never installed) and build the initramfs
#   bed.sh run [options] -- COMMAND [ARG...]
#       --stick NAME:VENDOR:PRODUCT:SIZE[:SERIAL[:FAKE]]   one stick (fields may hold spaces;
#                                VENDOR <= 8 chars, PRODUCT <= 16, SIZE as for truncate);
#                                FAKE (wrap@REAL or drop@REAL) makes it a counterfeit that
#                                reports SIZE but holds REAL, served by nbdkit through
#                                fake-stick.py (not for spares: a re-plug gives a plain stick)
#       --sticks "SPEC SPEC ..."  several sticks at once (no spaces inside fields)
#       --blkdebug NAME:RULES    stick NAME's image sits under QEMU's blkdebug driver with
#                                the rules in file RULES (e.g. write errors at a sector);
#                                not for spares or counterfeits
#       --spare SPEC             a stick kept out of the machine until `bed-plug NAME`
#                                (or `bed.sh plug`) plugs it in; not waited for at boot,
#                                so it takes the lowest free kernel name then
#       --out DIR                a host folder the guest may write, at $BED_OUT (/bed/out)
#       --ctl DIR                control folder (default: private temporary one); give
#                                it to `bed.sh unplug` to pull a stick from outside
#       --disks DIR              keep stick images there (existing images are reused)
#       --env NAME=VALUE         set in the command's environment (repeatable)
#       --session USER           boot systemd and log USER in on the first virtual
#                                console (a local, active session on seat0, as a desktop
#                                has); `bed-desktop COMMAND...` runs a command inside it.
#                                USER is made a member of plugdev, as Debian's installer
#                                makes its desktop user. Costs the boot of systemd.
#       --mem MiB  --cpus N  --timeout SECONDS (whole run, default 600)
#     Prints the command's stdout/stderr as it runs and exits with its status.
#   bed.sh serve DIR [--mem MiB] / bed.sh stop DIR: one guest kept up for many
#                                runs; with QUILLMERE_BED_SERVE=DIR a run goes to it
#                                (see served.sh)
#   bed.sh unplug CTLDIR NAME    pull stick NAME out (QMP device_del) mid-run
#   bed.sh plug CTLDIR NAME      plug it back in (after an unplug or a power-off)
#   bed.sh throttle CTLDIR NAME BPS   hold stick NAME's writes to BPS bytes a second (0: no limit)
#
# Inside the guest: the command runs as root in the caller's working directory
# (read-only host files, writable RAM overlay) once every stick is a disk, udev
# has settled and udisksd (started through the system bus) answers.
# `bed-unplug NAME` pulls a stick (returns once QEMU has removed it), `bed-plug
# NAME` plugs it back, `bed-throttle NAME BPS` slows its writes down, `bed-dev
# NAME` prints its /dev/sdX (kernel names follow probe order, not the order given). $BED_STICKS lists the names, spares too.
# Stick NAME is device "bot-NAME" (usb-bot) holding "disk-NAME" (scsi-hd).
# CTLDIR/timing lists when each start-up stage ended (guest uptime, seconds).
#
# Exit status: the command's; 77 when the bed cannot run on this machine (reason
# on stderr; ctest reports SKIPPED); 70 when the guest failed (console log shown);
# 124 on timeout. Commands run in the bed should not use 77 themselves.
# Environment: QUILLMERE_VM_CACHE (cache folder, default build/vm-cache),
# QUILLMERE_BED_ACCEL=auto|kvm|tcg (auto: KVM when it boots, TCG otherwise).
set -uo pipefail
. "$(cd "${BASH_SOURCE[0]%/*}" && pwd)/sbin-path.sh"
. "$(cd "${BASH_SOURCE[0]%/*}" && pwd)/served.sh"

HERE="$(cd "${BASH_SOURCE[0]%/*}" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
CACHE="${QUILLMERE_VM_CACHE:-$REPO/build/vm-cache}"
SKIP=77
GUEST_FAILED=70

# Modules the initramfs loads, with their dependencies added at set-up.
MODULES=(virtio_pci 9pnet_virtio 9p overlay virtio_console xhci_pci usb-storage uas sd_mod
         exfat vfat nls_cp437 nls_iso8859-1 nls_utf8 loop)

skip() { echo "SKIPPED: $*" >&2; exit $SKIP; }
die() { echo "bed: $*" >&2; exit "${2:-$GUEST_FAILED}"; }

need_tools() {
    local t missing=()
    for t in "$@"; do command -v "$t" >/dev/null 2>&1 || missing+=("$t"); done
    ((${#missing[@]} == 0)) || skip "the test bed needs ${missing[*]} (scripts/deps.sh installs them)"
}

# The kernel release linux-image-amd64 points at, or the newest one already cached.
# Asking apt costs seconds on a busy machine, so a cached kernel that apt named
# serves without asking again until apt's lists change.
kernel_release() {
    local pkg ready
    ready=$(ls -1d "$CACHE"/kernel-*/.ready 2>/dev/null | sort -V | tail -1)
    if [ -n "$ready" ] && [ -f "${ready%.ready}.named" ] &&
        [ -z "$(find /var/lib/apt/lists -maxdepth 1 -newer "${ready%.ready}.named" -print -quit 2>/dev/null)" ]; then
        pkg=${ready%/.ready}
        echo "${pkg##*/kernel-}"
        return
    fi
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: linux-image-\([0-9].*-amd64\)$/\1/p' | head -1)
    if [ -n "$pkg" ] && [ -f "$CACHE/kernel-$pkg/.ready" ]; then
        touch "$CACHE/kernel-$pkg/.named"
    elif [ -z "$pkg" ]; then
        pkg=$(ls -1 "$CACHE" 2>/dev/null | sed -n 's/^kernel-\(.*\)$/\1/p' | sort -V | tail -1)
    fi
    echo "$pkg"
}

# Pulls the uncompressed ELF out of a bzImage so QEMU can enter it through PVH
# and skip the slow in-guest decompressor.
extract_vmlinux() {
    local bz=$1 out=$2 off
    off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$bz" | head -1 | cut -d: -f1)
    [ -n "$off" ] || return 1
    tail -c +$((off + 1)) "$bz" | xz -dc 2>/dev/null >"$out.tmp"
    readelf -h "$out.tmp" >/dev/null 2>&1 || return 1
    mv "$out.tmp" "$out"
}

setup() {
    need_tools qemu-system-x86_64 busybox cpio xz readelf depmod modprobe apt-get dpkg python3 flock
    # grep reads to the end: with pipefail, a grep -q that quits early can fail the check
    # on busybox's SIGPIPE.
    [ -x /bin/busybox ] && /bin/busybox --list 2>/dev/null | grep -x switch_root >/dev/null ||
        skip "busybox-static is not installed"
    mkdir -p "$CACHE" || skip "cannot create $CACHE"
    exec 9>"$CACHE/.lock"
    flock 9
    local rel
    rel=$(kernel_release)
    [ -n "$rel" ] || skip "apt does not know linux-image-amd64 (run apt-get update)"
    local kdir="$CACHE/kernel-$rel"
    if [ ! -f "$kdir/.ready" ]; then
        echo "bed: fetching linux-image-$rel (not installed, unpacked in $kdir)" >&2
        rm -rf "$kdir" && mkdir -p "$kdir/dl"
        (cd "$kdir/dl" && apt-get download "linux-image-$rel" >/dev/null 2>"$kdir/dl/apt.log") ||
            { local why; why=$(tail -1 "$kdir/dl/apt.log"); rm -rf "$kdir"; skip "cannot download linux-image-$rel: $why"; }
        dpkg -x "$kdir"/dl/linux-image-*.deb "$kdir/root" || die "dpkg -x failed"
        rm -rf "$kdir/dl"
        depmod -b "$kdir/root" "$rel" || die "depmod failed"
        extract_vmlinux "$kdir/root/boot/vmlinuz-$rel" "$kdir/vmlinux" || die "cannot unpack vmlinux from the kernel image"
        touch "$kdir/.ready"
    fi
    local sum
    sum=$(cat "$HERE/guest/init" <(printf '%s\n' "${MODULES[@]}") | sha1sum | cut -c1-12)
    local initrd="$kdir/initramfs-$sum.cpio"
    if [ ! -f "$initrd" ]; then
        local tree="$kdir/initramfs.tmp" m line
        rm -rf "$tree" && mkdir -p "$tree/bin" "$tree/modules"
        cp /bin/busybox "$tree/bin/busybox"
        cp "$HERE/guest/init" "$tree/init" && chmod 755 "$tree/init"
        : >"$tree/modules.list"
        for m in "${MODULES[@]}"; do
            modprobe -d "$kdir/root" -S "$rel" --show-depends "$m" || die "no module $m in the kernel package"
        done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r line; do
            cp "$line" "$tree/modules/" || exit 1
            echo "$(basename "$line")" >>"$tree/modules.list"
        done || die "cannot gather modules"
        (cd "$tree" && find . | LC_ALL=C sort | cpio -o -H newc --quiet >"$initrd.tmp") || die "cpio failed"
        mv "$initrd.tmp" "$initrd"
        rm -rf "$tree"
    fi
    KREL=$rel KDIR=$kdir INITRD=$initrd
    flock -u 9
    exec 9>&-
}

qmp() { python3 "$HERE/qmp.py" "$@"; }
# The file qmp.py plugs a stick from, written without starting Python (seconds
# a stick on a busy machine). Names, serials and paths hold no control characters.
js() { local s=${1//\\/\\\\}; s=${s//\"/\\\"}; printf '"%s"' "$s"; }
stick_json() { # stick_json NAME VENDOR PRODUCT SERIAL IMAGE [FILE-NODE-JSON]
    printf '{"name": %s, "vendor": %s, "product": %s, "serial": %s, "image": %s%s}\n' \
        "$(js "$1")" "$(js "$2")" "$(js "$3")" "$(js "$4")" "$(js "$5")" "${6:+, \"file\": $6}"
}
# A path inside a QEMU option, where a comma would start the next option.
qe() { printf '%s' "${1//,/,,}"; }

request() { # request CTLDIR plug|unplug|throttle NAME [BPS]
    local ctl=$1 op=$2 name=$3 n deadline
    [ -d "$ctl/req" ] || die "no bed is running with control folder $ctl" 1
    n="$op.$name.$$$RANDOM"
    printf '%s' "${4:-}" >"$ctl/req/$n.tmp" && mv "$ctl/req/$n.tmp" "$ctl/req/$n"
    deadline=$((SECONDS + 60))
    while [ ! -f "$ctl/ack/$n" ]; do
        ((SECONDS < deadline)) || die "no answer to the $op of $name" 1
        sleep 0.1
    done
    local answer
    answer=$(cat "$ctl/ack/$n")
    [ "$answer" = ok ] || die "$op $name: $answer" 1
}

# Serves plug/unplug/throttle requests (files OP.NAME.ID; a throttle's file
# holds its bytes a second) from the guest or from outside while QEMU runs.
serve_requests() {
    local ctl=$1 sock=$2 f op name answer
    for f in "$ctl"/req/*; do
        [ -f "$f" ] || continue
        case "$f" in *.tmp) continue ;; esac
        IFS=. read -r op name _ <<<"$(basename "$f")"
        if [ ! -f "$ctl/plug/$name.json" ]; then
            answer="no stick named $name"
        elif [ "$op" = plug ]; then
            answer=$(qmp "$sock" plug "$ctl/plug/$name.json" 2>&1) && answer=ok
        elif [ "$op" = throttle ]; then
            answer=$(qmp "$sock" throttle "$name" "$(cat "$f")" 2>&1) && answer=ok
        else
            answer=$(qmp "$sock" unplug "$name" "$ctl/plug/$name.json" 2>&1) && answer=ok
        fi
        printf '%s\n' "$answer" >"$ctl/ack/$(basename "$f").tmp"
        mv "$ctl/ack/$(basename "$f").tmp" "$ctl/ack/$(basename "$f")"
        rm -f "$f"
    done
}

# fake_stick TMP NAME SIZE MODE@REAL IMAGE: serves a counterfeit stick on
# TMP/nbd-NAME.sock until this script ends; IMAGE holds its REAL bytes.
fake_stick() {
    local tmp=$1 name=$2 size=$3 mode=${4%@*} real=${4#*@} img=$5 sock="$1/nbd-$2.sock" claimed holds
    [[ "$4" == *@* && ( "$mode" = wrap || "$mode" = drop ) ]] || die "stick $name: FAKE is wrap@REAL or drop@REAL, not $4" 2
    need_tools nbdkit
    nbdkit python --version >/dev/null 2>&1 || skip "nbdkit's python plugin is not installed (scripts/deps.sh installs it)"
    [ -f "$img" ] || truncate -s "$real" "$img" || die "cannot create $img" 2
    truncate -s "$size" "$tmp/size.$name" && claimed=$(stat -c %s "$tmp/size.$name") && rm -f "$tmp/size.$name"
    holds=$(stat -c %s "$img")
    ((holds < claimed)) || die "stick $name: REAL must be below SIZE" 2
    # In the background on its own (a child would hold up the run's waits);
    # the run's exit stops it by its pid file. It is serving once it returns.
    nbdkit -P "$tmp/nbdkit-$name.pid" -U "$sock" python "$HERE/fake-stick.py" \
        file="$img" size="$claimed" mode="$mode" >"$tmp/nbdkit-$name.log" 2>&1 </dev/null ||
        { cat "$tmp/nbdkit-$name.log" >&2; die "nbdkit did not start for $name"; }
}

run() {
    local sticks=() spares=() out="" ctl="" disks="" envs=() mem=1024 cpus=2 timeout=600 session="" serve=""
    local -A debugged=()
    while (($#)); do
        case "$1" in
        --stick) sticks+=("$2"); shift 2 ;;
        --sticks) local s; for s in $2; do sticks+=("$s"); done; shift 2 ;;
        --spare) spares+=("$2"); shift 2 ;;
        --blkdebug) debugged[${2%%:*}]=$(cd "$(dirname "${2#*:}")" && pwd)/$(basename "${2#*:}"); shift 2 ;;
        --out) out=$2; shift 2 ;;
        --ctl) ctl=$2; shift 2 ;;
        --disks) disks=$2; shift 2 ;;
        --env) envs+=("$2"); shift 2 ;;
        --session) session=$2; shift 2 ;;
        --serve) serve=$2; shift 2 ;;
        --mem) mem=$2; shift 2 ;;
        --cpus) cpus=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --) shift; break ;;
        *) die "unknown option $1" 2 ;;
        esac
    done
    (($#)) || die "run needs -- COMMAND" 2
    # A run that watches the guest from outside (--ctl, --out) or needs a
    # session boots its own.
    if [ -z "$serve" ] && [ -n "${QUILLMERE_BED_SERVE:-}" ] && [ -z "$ctl$out$session" ]; then
        run_served "$QUILLMERE_BED_SERVE" "$timeout" "$mem" "$@"
    fi
    setup

    local tmp
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-bed.XXXXXX") || die "mktemp failed"
    QEMU_PID=
    # shellcheck disable=SC2064
    trap "[ -z \"\$QEMU_PID\" ] || { kill \$QEMU_PID; wait \$QEMU_PID; } 2>/dev/null; for p in '$tmp'/nbdkit-*.pid; do [ -f \"\$p\" ] && kill \$(cat \"\$p\") 2>/dev/null; done; [ -n \"\${QUILLMERE_BED_KEEP:-}\" ] && echo \"bed: kept $tmp\" >&2 || rm -rf '$tmp'" EXIT
    [ -n "$ctl" ] || ctl="$tmp/ctl"
    mkdir -p "$ctl/req" "$ctl/ack" "$ctl/plug" && rm -f "$ctl"/req/* "$ctl"/ack/* "$ctl"/plug/* "$ctl/status" "$ctl/booted" "$ctl/timing"
    [ -n "$disks" ] || disks="$tmp/disks"
    mkdir -p "$disks"
    if [ -n "$out" ]; then mkdir -p "$out" && out=$(cd "$out" && pwd) || die "cannot use $out" 2; fi

    local args=() names=() serials=() spec name vendor product size serial i=0 nplugged=${#sticks[@]}
    args+=(-device "qemu-xhci,id=xhci,p2=15,p3=15")
    for spec in "${sticks[@]}" "${spares[@]}"; do
        local fake=""
        IFS=: read -r name vendor product size serial fake <<<"$spec"
        [[ "$name" =~ ^[A-Za-z0-9_-]+$ ]] || die "stick name '$name' must be letters, digits, - or _" 2
        [[ -n "$size" && ${#vendor} -le 8 && ${#product} -le 16 ]] ||
            die "stick '$spec': want NAME:VENDOR(<=8):PRODUCT(<=16):SIZE[:SERIAL]" 2
        [[ "$vendor$product$serial" != *,* ]] || die "stick '$spec': no commas in its fields" 2
        [ -n "$serial" ] || serial=$(printf 'QM%08d%s' $((i + 1)) "${name^^}" | tr -cd 'A-Z0-9' | cut -c1-20)
        local img="$disks/$name.img"
        [ -n "$fake" ] || [ -f "$img" ] || truncate -s "$size" "$img" || die "cannot create $img" 2
        if [ -n "$fake" ]; then
            ((i < nplugged)) || die "stick '$spec': a counterfeit cannot be a spare" 2
            fake_stick "$tmp" "$name" "$size" "$fake" "$img"
            args+=(-blockdev "driver=raw,node-name=node-$name,file.driver=nbd,file.server.type=unix,file.server.path=$(qe "$tmp/nbd-$name.sock")"
                   -device "usb-bot,id=bot-$name,bus=xhci.0,serial=$serial"
                   -device "scsi-hd,id=disk-$name,bus=bot-$name.0,drive=node-$name,vendor=$vendor,product=$product,serial=$serial,removable=on")
        elif ((i < nplugged)) && [ -n "${debugged[$name]:-}" ]; then
            [ -f "${debugged[$name]}" ] || die "stick $name: no blkdebug rules in ${debugged[$name]}" 2
            args+=(-blockdev "driver=raw,node-name=node-$name,file.driver=blkdebug,file.config=$(qe "${debugged[$name]}"),file.image.driver=file,file.image.filename=$(qe "$img"),file.image.aio=threads"
                   -device "usb-bot,id=bot-$name,bus=xhci.0,serial=$serial"
                   -device "scsi-hd,id=disk-$name,bus=bot-$name.0,drive=node-$name,vendor=$vendor,product=$product,serial=$serial,removable=on")
        elif ((i < nplugged)); then
            args+=(-blockdev "driver=raw,node-name=node-$name,file.driver=file,file.filename=$(qe "$img"),file.aio=threads"
                   -device "usb-bot,id=bot-$name,bus=xhci.0,serial=$serial"
                   -device "scsi-hd,id=disk-$name,bus=bot-$name.0,drive=node-$name,vendor=$vendor,product=$product,serial=$serial,removable=on")
        fi
        stick_json "$name" "$vendor" "$product" "$serial" "$img" >"$ctl/plug/$name.json"
        names+=("$name")
        serials+=("$name $serial")
        i=$((i + 1))
    done

    # The command, its folder and environment, for the guest's second stage.
    {
        printf 'export BED_STICKS=%q BED_NSTICKS=%d BED_CWD=%q\n' "${names[*]:-}" "$nplugged" "$PWD"
        [ -n "$out" ] && printf 'export BED_OUT=/bed/out\n'
        [ -n "$session" ] && printf 'export BED_SESSION=%q\n' "$session"
        local e
        for e in "${envs[@]}"; do printf 'export %q\n' "$e"; done
    } >"$ctl/env"
    { printf '. /bed/ctl/env\nexec'; printf ' %q' "$@"; printf '\n'; } >"$ctl/cmd.sh"
    cp "$HERE/guest/stage2.sh" "$ctl/stage2.sh"
    rm -f "$ctl/serve" "$ctl/ready" "$ctl/stop" && rm -rf "$ctl/jobs"
    [ -z "$serve" ] || { cp "$HERE/guest/jobs.sh" "$ctl/jobs.sh" && : >"$ctl/serve"; }
    printf '%s\n' "${serials[@]}" >"$ctl/sticks"
    mkdir -p "$ctl/bin" && cp -P "$HERE/guest/bed-unplug" "$HERE/guest/bed-plug" "$HERE/guest/bed-dev" "$HERE/guest/bed-throttle" \
        "$HERE/guest/bed-desktop" "$HERE/guest/bed-session" "$ctl/bin/"

    args+=(-fsdev "local,id=fs-root,path=/,security_model=none,readonly=on,multidevs=remap"
           -device "virtio-9p-pci,fsdev=fs-root,mount_tag=hostroot"
           -fsdev "local,id=fs-ctl,path=$(qe "$ctl"),security_model=none"
           -device "virtio-9p-pci,fsdev=fs-ctl,mount_tag=bedctl")
    if [ -n "$out" ]; then
        args+=(-fsdev "local,id=fs-out,path=$(qe "$out"),security_model=none"
               -device "virtio-9p-pci,fsdev=fs-out,mount_tag=bedout")
    fi
    # Raw byte channels for the command's output. They pass through FIFOs read
    # by cat, so they append to whatever our stdout and stderr are.
    mkfifo "$tmp/out.fifo" "$tmp/err.fifo" || die "mkfifo failed"
    args+=(-device virtio-serial-pci
           -chardev "file,id=ch-out,path=$(qe "$tmp/out.fifo")"
           -device "virtserialport,chardev=ch-out,name=bed.out"
           -chardev "file,id=ch-err,path=$(qe "$tmp/err.fifo")"
           -device "virtserialport,chardev=ch-err,name=bed.err")

    local sock="$tmp/qmp.sock"
    local cmdline="console=ttyS0 quiet loglevel=3 panic=-1 no_timer_check rdinit=/init bed.modules=$KDIR/root/lib/modules/$KREL"
    [ -n "$out" ] && cmdline+=" bed.out=1"
    local base=(qemu-system-x86_64 -nodefaults -no-user-config -machine q35 -display none -vga none
                -m "$mem" -smp "$cpus" -no-reboot
                -kernel "$KDIR/vmlinux" -initrd "$INITRD" -append "$cmdline"
                -serial "file:$(qe "$tmp/console.log")" -qmp "unix:$(qe "$sock"),server=on,wait=off" "${args[@]}")

    local accel=${QUILLMERE_BED_ACCEL:-auto} tries=() kvmnote="$CACHE/kvm-unusable"
    case "$accel" in
    kvm) tries=(kvm) ;;
    tcg) tries=(tcg) ;;
    *) if [ -w /dev/kvm ] && [ ! -f "$kvmnote" ]; then tries=(kvm tcg); else tries=(tcg); fi ;;
    esac

    local mode deadline=$((SECONDS + timeout)) booted parent=$PPID
    trap 'exit 143' TERM INT HUP
    for mode in "${tries[@]}"; do
        rm -f "$ctl/booted" "$ctl/status" "$sock"
        local acc=(-accel "tcg,thread=multi" -cpu max)
        [ "$mode" = kvm ] && acc=(-accel kvm -cpu host)
        cat "$tmp/out.fifo" &
        cat "$tmp/err.fifo" >&2 &
        "${base[@]}" "${acc[@]}" </dev/null >>"$tmp/qemu.log" 2>&1 &
        QEMU_PID=$!
        booted=0
        # Only a KVM attempt with TCG still to try gives up on a slow boot.
        local bootdeadline=$deadline
        [ "$mode" = kvm ] && ((${#tries[@]} > 1)) && bootdeadline=$((SECONDS + 60))
        while kill -0 "$QEMU_PID" 2>/dev/null; do
            if ((!booted)) && [ -f "$ctl/booted" ]; then booted=1; fi
            if ((!booted && SECONDS > bootdeadline)); then break; fi
            if ((SECONDS > deadline)); then
                kill "$QEMU_PID"; wait "$QEMU_PID" 2>/dev/null
                echo "bed: timed out after ${timeout}s; console:" >&2; tail -30 "$tmp/console.log" >&2
                exit 124
            fi
            [ -S "$sock" ] && serve_requests "$ctl" "$sock"
            # Orphaned (the test that started us was killed): stop the VM too.
            # A served guest outlives the test that started it.
            [ -n "$serve" ] || [ -d "/proc/$parent" ] || exit 125
            sleep 0.1
        done
        if ((booted)); then break; fi
        kill "$QEMU_PID" 2>/dev/null; wait 2>/dev/null
        if [ "$mode" = kvm ] && [ "$accel" = auto ]; then
            echo "bed: the kernel did not boot under KVM here; using TCG from now on" >&2
            touch "$kvmnote"
        fi
    done
    wait "$QEMU_PID" 2>/dev/null
    QEMU_PID=
    wait  # the output readers end once QEMU has closed the FIFOs
    if [ ! -f "$ctl/status" ]; then
        echo "bed: the guest stopped without finishing the command; QEMU said:" >&2
        tail -20 "$tmp/qemu.log" >&2
        echo "bed: console:" >&2
        tail -40 "$tmp/console.log" >&2
        exit $GUEST_FAILED
    fi
    exit "$(cat "$ctl/status")"
}

case "${1:-}" in
setup) setup; echo "bed: kernel $KREL ready in $KDIR" ;;
run) shift; run "$@" ;;
serve) (($# >= 2)) || die "usage: bed.sh serve DIR [--mem MiB]" 2; shift; serve_start "$@" ;;
stop) (($# == 2)) || die "usage: bed.sh stop DIR" 2; serve_stop "$2" ;;
plug | unplug) (($# == 3)) || die "usage: bed.sh $1 CTLDIR NAME" 2; request "$2" "$1" "$3" ;;
throttle) (($# == 4)) || die "usage: bed.sh throttle CTLDIR NAME BPS" 2; request "$2" "$1" "$3" "$4" ;;
*) sed -n '2,/^set -uo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
