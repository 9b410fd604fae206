#!/usr/bin/env bash
# Installs what building, running and testing Quillmere needs on Debian 12.
# Idempotent: packages already present are not touched; apt-get update runs at
# most once, and only when something is missing.
set -euo pipefail

PKGS=(
  cmake g++ pkg-config make ninja-build
  qt6-base-dev qt6-declarative-dev libplist-dev
  libgtest-dev libgmock-dev libxxhash-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qtquick-shapes qml6-module-qttest qt6-gtk-platformtheme
  libgl1-mesa-dri
  fonts-inter fonts-jetbrains-mono fonts-noto-color-emoji fonts-material-design-icons-iconfont
  xvfb xauth x11-utils imagemagick
  # The screen-reader check reads the window through AT-SPI on a private session bus.
  at-spi2-core python3-pyatspi
  # The QEMU test bed (tests/vm): the VM, its initramfs, and what runs inside.
  qemu-system-x86 qemu-system-data busybox-static cpio kmod xz-utils python3
  udev systemd udisks2 dbus polkitd exfatprogs dosfstools
  # An HFS+ reader of its own (hpfsck, hpls) that checks what our formatter writes.
  hfsplus
  # Encrypted sticks in the bed (the tool, udisks' plugin that locks them), ext4 and filefrag.
  cryptsetup-bin libblockdev-crypto2 e2fsprogs
  # Counterfeit sticks in the bed: an NBD server whose script wraps or drops writes past the real size.
  nbdkit nbdkit-plugin-python
  # Install and package checks: the validators, icon rendering.
  desktop-file-utils appstream librsvg2-bin file binutils
  qt6-qpa-plugins
  # The Debian package: its build (debhelper, help2man for the manual pages),
  # its checker, the completion's framework, man, and a fresh Debian to install it in.
  dpkg-dev debhelper help2man pkgconf lintian bash-completion man-db debootstrap
)

# One query for all of them: this runs before every start of the window.
mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null |
                         awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }')
declare -A have=()
for p in "${installed[@]}"; do have[$p]=1; done
missing=()
for p in "${PKGS[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
