# What the package tests that build the Debian package into a temporary
# folder share; sourced by them (". package_build.sh"), after they set build to
# the built tree.

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# Skips the test unless each program named is installed.
need_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
}

# A temporary folder corvane-NAME-..., as $work, removed on exit.
make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-$1-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    trap 'exit 1' INT TERM
}

# Builds the package from $build into $work/package; $deb is its file.
build_package() {
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack could not build the package"; }
    deb=$(ls "$work"/package/corvane_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "cpack wrote no corvane_*.deb"
}
