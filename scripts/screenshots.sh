#!/usr/bin/env bash
# Pictures of every wizard step with real content, taken while the GUI test
# drives the window on a simulated bay under Xvfb: docs/screens/<step>.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
out="${1:-docs/screens}"
rm -rf "$out.new" && mkdir -p "$out.new"
QM_SCREENSHOT_DIR="$PWD/$out.new" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" build/tests/gui/tst_gui_batch >/dev/null
# Small files for the repository: 256 colours are plenty for these flat screens.
mkdir -p "$out"
for f in "$out.new"/*.png; do
  convert "$f" -strip -colors 256 PNG8:"$out/$(basename "$f")"
done
rm -rf "$out.new"
ls -l "$out"
