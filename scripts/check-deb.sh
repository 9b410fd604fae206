#!/usr/bin/env bash
# Installs a Quillmere .deb into a fresh Debian 12 (a debootstrap chroot, never
# this machine) the way a user would, `apt-get install ./PACKAGE.deb`, and runs
# what was installed: the programs' --version and --help, `man quillmere-batch`,
# the bash completion of quillmere-batch, a batch on a simulated bay and, when
# the package holds the window, step 1 under Xvfb with a screenshot.
#   sudo scripts/check-deb.sh [PACKAGE.deb [WORKDIR]]   (WORKDIR: /var/tmp/quillmere-debcheck)
# Without a package it makes one as the README says: `apt-get build-dep`, then
# `dpkg-buildpackage -us -uc -b` (in a copy of the checkout, scripts/build-deb.sh).
# Needs root (chroot, mounts) and Debian's mirror; the base system is made once
# and copied for every run, so each run starts from a fresh system. Downloaded
# packages are kept in WORKDIR/archives for the next run.
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "check-deb.sh: run as root (chroot and mounts)" >&2; exit 2; }
if [ $# -ge 1 ]; then
  DEB=$(realpath "$1")
else
  DEB=""
fi
WORK=${2:-/var/tmp/quillmere-debcheck}
if [ -z "$DEB" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q "$HERE" >/dev/null
  DEB=$(bash "$HERE/scripts/build-deb.sh" "$WORK/deb")
fi

mkdir -p "$WORK"
if [ ! -f "$WORK/base/.complete" ]; then
  rm -rf "$WORK/base"
  debootstrap --variant=minbase bookworm "$WORK/base" >"$WORK/debootstrap.log" 2>&1 ||
    { tail -20 "$WORK/debootstrap.log" >&2; exit 1; }
  touch "$WORK/base/.complete"
fi
ROOT="$WORK/run"
rm -rf "$ROOT"
cp -a "$WORK/base" "$ROOT"
cleanup() {
  for m in var/cache/apt/archives dev/pts dev proc; do mountpoint -q "$ROOT/$m" && umount -l "$ROOT/$m"; done
  return 0
}
trap cleanup EXIT
mount -t proc proc "$ROOT/proc"
mount --bind /dev "$ROOT/dev"
mount --bind /dev/pts "$ROOT/dev/pts"
mkdir -p "$WORK/archives/partial"
mount --bind "$WORK/archives" "$ROOT/var/cache/apt/archives"
# Packages may not start services inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
chmod +x "$ROOT/usr/sbin/policy-rc.d"
DEB_NAME=$(basename "$DEB")
cp "$DEB" "$ROOT/tmp/$DEB_NAME"
cp "$HERE/tests/packaging/shoot-window.sh" "$HERE/tests/packaging/complete.sh" "$ROOT/tmp/"

in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
                               DEBIAN_FRONTEND=noninteractive "$@"; }

echo "== apt-get install ./$DEB_NAME"
in_root apt-get update -q >/dev/null
in_root sh -c "cd /tmp && apt-get install -y -q ./$DEB_NAME" >"$WORK/apt.log" 2>&1 ||
  { tail -30 "$WORK/apt.log" >&2; exit 1; }
grep -E '^[0-9]+ upgraded' "$WORK/apt.log" || true
in_root dpkg-query -W -f='${Status} ${Version}\n' quillmere | grep -q '^install ok installed' ||
  { echo "quillmere is not installed after apt-get install" >&2; exit 1; }
in_root dpkg -L quillmere

echo "== --version and --help, without a display"
in_root sh -euc '
  for p in quillmere-batch quillmere-bay quillmere; do
    [ -x /usr/bin/$p ] || continue
    $p --version
    $p --help | head -1
  done
'

echo "== man quillmere-batch (man-db is the check's tool, not a dependency)"
in_root apt-get install -y -q --no-install-recommends man-db bash-completion >>"$WORK/apt.log" 2>&1 ||
  { tail -30 "$WORK/apt.log" >&2; exit 1; }
in_root sh -euc '
  for p in quillmere-batch quillmere-bay quillmere; do
    [ -x /usr/bin/$p ] || continue
    MANWIDTH=80 man -P cat $p >/tmp/$p.txt 2>/tmp/$p.err
    [ ! -s /tmp/$p.err ] || { cat /tmp/$p.err; exit 1; }
    echo "man $p: $(wc -l </tmp/$p.txt) lines"
  done
  sed -n "1,12p" /tmp/quillmere-batch.txt
  grep -q -- "--filesystem" /tmp/quillmere-batch.txt
'

echo "== the completion and a batch on a simulated bay with the installed programs"
in_root sh -euc '
  quillmere-bay create /tmp/bay --empty --erase-seconds 0.05 >/dev/null
  a=$(quillmere-bay add /tmp/bay --media "Stick A" --size 8G --mount-delay 0.2)
  b=$(quillmere-bay add /tmp/bay --media "Stick B" --size 16G --mount-delay 0.2)
  echo "-- the completion, before the batch ejects the sticks (bash-completion is the check'"'"'s tool, not a dependency):"
  fs=$(bash /tmp/complete.sh "quillmere-batch --filesystem " | tr "\n" " ")
  echo "quillmere-batch --filesystem <Tab>: $fs"
  [ "$fs" = "exFAT fat32 apfs hfsPlus " ]
  disks=$(QUILLMERE_BAY=/tmp/bay bash /tmp/complete.sh "quillmere-batch --disk $a --disk " | tr "\n" " ")
  echo "quillmere-batch --disk $a --disk <Tab>: $disks"
  [ "$disks" = "$b " ]
  mkdir -p /tmp/src/docs && echo hello >/tmp/src/readme.txt && echo data >/tmp/src/docs/a.txt
  QUILLMERE_BAY=/tmp/bay quillmere-batch --source /tmp/src --label CHECK --disk "$a" --disk "$b"
  for d in $a $b; do cmp /tmp/src/docs/a.txt "$(quillmere-bay where /tmp/bay $d)/docs/a.txt"; done
  QUILLMERE_BAY=/tmp/bay /usr/libexec/quillmere/diskutil listFilesystems
  echo "-- without a bay, on a system without udisks running:"
  /usr/libexec/quillmere/diskutil list || echo "(exit $?)"
'

if in_root test -x /usr/bin/quillmere; then
  echo "== the window under Xvfb (xvfb, x11-utils and imagemagick are the check's tools, not dependencies)"
  in_root apt-get install -y -q --no-install-recommends xvfb xauth x11-utils imagemagick >>"$WORK/apt.log" 2>&1
  in_root env QUILLMERE_BAY=/tmp/bay bash /tmp/shoot-window.sh /tmp/step1.png Quillmere quillmere
  cp "$ROOT/tmp/step1.png" "$WORK/step1.png"
  cat "$ROOT/tmp/step1.png.log"
  echo "screenshot: $WORK/step1.png"
fi
echo "== check passed"
