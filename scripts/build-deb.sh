#!/usr/bin/env bash
# Builds the Debian package as the README says, `dpkg-buildpackage -us -uc -b`,
# in a copy of this checkout, so that nothing of the package build lands in
# the checkout. Prints the path of the .deb; the -dbgsym package, the
# .buildinfo and the .changes lie beside it.
#   scripts/build-deb.sh [OUTDIR]   (OUTDIR: build/deb)
# The copy keeps its place from one run to the next, so with ccache a second
# build finds every object in the cache.
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
OUT=$(realpath -m "${1:-$HERE/build/deb}")
version=$(dpkg-parsechangelog -l "$HERE/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
SRC="$OUT/quillmere-$version"

mkdir -p "$OUT"
rm -rf "$SRC" "$OUT"/quillmere_* "$OUT"/quillmere-dbgsym_*
mkdir -p "$SRC"
# The checkout's files as git sees them (tracked, or new and not ignored), so
# no build tree rides along; without git, everything but build trees.
if git -C "$HERE" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$HERE" ls-files -z --cached --others --exclude-standard |
    (cd "$HERE" && while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
    tar -C "$HERE" --null -T - -cf - | tar -C "$SRC" -xf -
else
  tar -C "$HERE" --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - . | tar -C "$SRC" -xf -
fi

# The source package too, before the build touches the copy: lintian checks
# debian/ through it.
(cd "$OUT" && dpkg-source -b "quillmere-$version") >"$OUT/source.log" 2>&1 ||
  { cat "$OUT/source.log" >&2; echo "build-deb.sh: dpkg-source -b failed" >&2; exit 1; }

# As many compilers as cores, unless DEB_BUILD_OPTIONS says otherwise.
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" ;;
esac
(cd "$SRC" && dpkg-buildpackage -us -uc -b) >"$OUT/build.log" 2>&1 ||
  { tail -40 "$OUT/build.log" >&2; echo "build-deb.sh: dpkg-buildpackage failed; the log is $OUT/build.log" >&2; exit 1; }
deb="$OUT/quillmere_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "build-deb.sh: dpkg-buildpackage made no $deb" >&2; exit 1; }
echo "$deb"
