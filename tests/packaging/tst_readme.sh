#!/usr/bin/env bash
# Runs the README's command blocks as written. A block marked with the comment
#   <!-- run: readme-test -->
# on the line before its ```sh fence runs here, in a scratch folder where
# build/ is this build tree and ~ is an empty home; the marked blocks run in
# order in one shell, so later blocks may use what earlier ones made.
# Blocks marked otherwise name the test or CI step that runs them instead.
source "$(dirname "$0")/lib.sh"

README="$SOURCE_DIR/README.md"
mkdir -p "$SCRATCH/home" "$SCRATCH/cwd"
ln -s "$BUILD_DIR" "$SCRATCH/cwd/build"
ln -s "$SOURCE_DIR/scripts" "$SCRATCH/cwd/scripts"

# Every fenced shell block must say who runs it.
awk '
  /^<!-- run: / { marked = NR }
  /^```sh/ { if (marked != NR - 1) { printf "README.md:%d: a ```sh block without a <!-- run: ... --> line\n", NR; bad = 1 } }
  END { exit bad }
' "$README" || fail "unmarked command blocks in the README"

awk '
  /^<!-- run: readme-test -->/ { take = 1; next }
  take && /^```sh/ { inside = 1; next }
  inside && /^```/ { inside = 0; take = 0; print ""; next }
  inside { print }
  { take = take && /^```sh/ }
' "$README" >"$SCRATCH/readme-commands.sh"
[ -s "$SCRATCH/readme-commands.sh" ] || fail "no README block is marked for this test"
echo "--- running:"; cat "$SCRATCH/readme-commands.sh"; echo "---"

# Where a block points at one of the other runners, that runner must exist.
grep -oE '^<!-- run: [^>]*-->' "$README" | sed 's/<!-- run: //; s/ -->//' | sort -u | while read -r who; do
  case $who in
    readme-test) ;;
    *) [ -e "$SOURCE_DIR/$who" ] || fail "README names $who as the runner of a block, but it does not exist" ;;
  esac
done

cd "$SCRATCH/cwd"
env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$SCRATCH/home" LANG=C.UTF-8 \
  bash -euo pipefail "$SCRATCH/readme-commands.sh" || fail "a README command failed"
