#!/usr/bin/env bash
# Builds everything and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
# Many tests spend their time waiting on simulated drives, so run more of them
# than there are cores.
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j4 --timeout 900 "$@"
