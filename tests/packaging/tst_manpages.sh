#!/usr/bin/env bash
# The installed manual pages: one per program on the PATH, made from the
# program's own --help, so every option the help names is on the page and the
# page names no other; man renders each without a warning; quillmere(1) tells
# how the window is used from the keyboard. --help and --version answer on a
# terminal without a display.
source "$(dirname "$0")/lib.sh"

STAGE="$SCRATCH/stage"
stage_install "$STAGE"
mkdir -p "$SCRATCH/home"
programs=(quillmere-batch quillmere-bay)
[ "$HAVE_APP" = 1 ] && programs+=(quillmere)

options() { grep -oE -- '--[a-z][a-z-]*' | LC_ALL=C sort -u; }
# Lines continued with a backslash joined, blanks squeezed.
examples() { sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | tr -s ' \t' ' ' | sed 's/^ //; s/ $//'; }

for p in "${programs[@]}"; do
  # No DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM: a plain terminal.
  set +e
  help=$(timeout 30 env -i PATH=/usr/bin:/bin HOME="$SCRATCH/home" LANG=C.UTF-8 "$STAGE/bin/$p" --help 2>"$SCRATCH/err")
  status=$?
  version=$(timeout 30 env -i PATH=/usr/bin:/bin HOME="$SCRATCH/home" LANG=C.UTF-8 "$STAGE/bin/$p" --version 2>>"$SCRATCH/err")
  vstatus=$?
  set -e
  [ "$status" -eq 0 ] && [ "$vstatus" -eq 0 ] ||
    fail "$p --help exited $status, --version $vstatus without a display: $(cat "$SCRATCH/err")"
  [ ! -s "$SCRATCH/err" ] || fail "$p --help or --version wrote to standard error: $(cat "$SCRATCH/err")"
  grep -qE "^Usage:" <<<"$help" || fail "$p --help prints no usage"
  [[ $version =~ ^$p\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$p --version prints '$version'"

  page="$STAGE/share/man/man1/$p.1"
  [ -f "$page" ] || fail "no manual page $page"
  grep -qF ".TH ${p^^} \"1\"" "$page" || fail "$p.1 is not a section 1 page of $p"
  grep -qF "\"$version\"" "$page" || fail "$p.1 is not the page of $version"
  # What lintian asks of a page: man renders it without a warning.
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>"$SCRATCH/man-warnings" >/dev/null ||
    fail "man cannot render $p.1"
  [ ! -s "$SCRATCH/man-warnings" ] || fail "man warns about $p.1: $(cat "$SCRATCH/man-warnings")"
  MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | col -b >"$SCRATCH/$p.txt"
  diff <(options <<<"$help") <(options <"$SCRATCH/$p.txt") >"$SCRATCH/diff" ||
    fail "the options of $p.1 and of $p --help differ (< help, > page): $(cat "$SCRATCH/diff")"
  # The examples too, line for line (help2man would run them together).
  sed -n '/^Examples:/,/^$/p' <<<"$help" | sed 1d | examples >"$SCRATCH/help-examples"
  examples <"$SCRATCH/$p.txt" >"$SCRATCH/page-lines"
  while IFS= read -r example; do
    grep -qxF -- "$example" "$SCRATCH/page-lines" || fail "$p.1 lacks the example of --help: $example"
  done <"$SCRATCH/help-examples"
  note "$p.1: $(wc -l <"$SCRATCH/$p.txt") lines, options as in --help: $(options <<<"$help" | tr '\n' ' ')"
done

if [ "$HAVE_APP" = 1 ]; then
  sed -n '/^KEYBOARD/,/^[A-Z]/p' "$SCRATCH/quillmere.txt" >"$SCRATCH/keyboard"
  for key in Tab Shift+Tab Enter Space Up Down Escape Ctrl+,; do
    grep -qF "$key" "$SCRATCH/keyboard" || fail "quillmere(1) does not say what $key does in the window"
  done
fi
