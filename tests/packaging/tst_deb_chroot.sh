#!/usr/bin/env bash
# The package tst_deb built, installed into a fresh Debian 12 by
# scripts/check-deb.sh: its programs, manual page and completion work there.
# A chroot needs root: as a normal user it goes through sudo without a
# password, or is skipped.
source "$(dirname "$0")/lib.sh"

debs=("$BUILD_DIR"/deb/quillmere_*.deb)
[ -f "${debs[0]}" ] || fail "no package in $BUILD_DIR/deb (packaging.tst_deb makes it)"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || { echo "not root, and sudo asks for a password: skipped"; exit 77; }
  as_root=(sudo -n)
fi
started=$SECONDS
"${as_root[@]}" bash "$SOURCE_DIR/scripts/check-deb.sh" "${debs[0]}" || fail "scripts/check-deb.sh"
note "the install check took $((SECONDS - started)) s"
