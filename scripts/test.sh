#!/usr/bin/env bash
# Builds everything and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the package install needs root. Started through sudo, install what is
# missing, then go on as the user who called it, so that no build tree or
# demonstration bay is left owned by root.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  bash scripts/deps.sh
  exec sudo -H -u "$SUDO_USER" -- bash "$0" "$@"
fi
bash scripts/build.sh
cd build
# Many tests spend their time waiting on simulated drives, so run more of them
# than there are cores.
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j4 --timeout 900 "$@"
