#!/bin/sh
# Builds the Debian package from a built tree into a temporary folder and runs
# lintian on it. Fails on any error or warning, and on the notes that say a
# binary lacks a hardening flag or keeps a section it does not need; prints
# everything lintian says, notes included.
#
# usage: lintian_test.sh BUILD_DIR
# Exit 77 (skip) when lintian, cpack, dpkg-deb or dpkg-shlibdeps is missing.
set -u
build=$1

. "$(dirname "$0")/package_build.sh"

need_tools lintian cpack dpkg-deb dpkg-shlibdeps
make_work lintian
build_package

lintian --fail-on error,warning --display-info --pedantic --tag-display-limit 0 "$deb" \
    >"$work/lintian.txt" 2>&1
status=$?
grep -v 'running with root privileges' "$work/lintian.txt"
[ "$status" -le 1 ] || fail "lintian itself failed (exit $status)"
if grep -q '^[EW]: ' "$work/lintian.txt" || [ "$status" -ne 0 ]; then
    fail "lintian reports errors or warnings on $(basename "$deb")"
fi
if grep -E '^I: .*(hardening-|binary-has-unneeded-section)' "$work/lintian.txt"; then
    fail "a binary lacks a hardening flag or keeps an unneeded section"
fi
echo "lintian: $(basename "$deb") has no error and no warning"
