# Shared by the packaging tests. Each test gets its own scratch folder.
set -euo pipefail

BUILD_DIR=${1:?usage: $0 BUILD_DIR SOURCE_DIR}
SOURCE_DIR=${2:?usage: $0 BUILD_DIR SOURCE_DIR}
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/qm-pkg.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

# Every file `cmake --install` must lay out, relative to the prefix.
INSTALLED_FILES=(
  bin/quillmere-batch
  bin/quillmere-bay
  libexec/quillmere/diskutil
  libexec/quillmere/quillmere-mkhfs
  share/applications/quillmere.desktop
  share/icons/hicolor/scalable/apps/quillmere.svg
  share/metainfo/org.quillmere.Quillmere.metainfo.xml
  share/bash-completion/completions/quillmere-batch
  share/man/man1/quillmere-batch.1
  share/man/man1/quillmere-bay.1
  share/polkit-1/rules.d/50-quillmere.rules
)
# The window is expected wherever this build made it.
HAVE_APP=0
if [ -x "$BUILD_DIR/bin/quillmere" ]; then
  HAVE_APP=1
  INSTALLED_FILES+=(bin/quillmere share/man/man1/quillmere.1)
fi

# Installs the build into $1 as a user would, without touching the build tree.
stage_install() {
  cmake --install "$BUILD_DIR" --prefix "$1" >"$SCRATCH/install.log" 2>&1 ||
    { cat "$SCRATCH/install.log" >&2; fail "cmake --install into $1"; }
}

# A plain environment: nothing from the build tree on PATH or in Qt's paths.
clean_env() {
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$SCRATCH/home" LANG=C.UTF-8 "$@"
}
