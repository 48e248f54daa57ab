#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine: installs what is missing from
# Debian's archive, configures, builds, then runs the main job or the tests.
#
#   scripts/dev.sh main   build, then capture one frame from the virtual camera
#   scripts/dev.sh test   check the formatting, build everything with warnings as
#                         errors, then run the whole test suite
#   scripts/dev.sh format lay out the tracked C and C++ files as .clang-format says
#   scripts/dev.sh package build the Debian package, check it with lintian, and
#                         install it (apt pulls in what it depends on)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)
# Builds started inside the build (the Windows cross-builds) take as many jobs
# as the build itself, not ninja's default of two more than the cores.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=() pkg
    while read -r pkg; do
        case "$pkg" in ''|'#'*) continue ;; esac
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done < scripts/debian-packages.txt
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing from Debian: ${missing[*]}"
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The tree's C and C++ files, laid out by Debian 12's clang-format (the
# project's version: another may lay the same file out differently).
clang_format=clang-format-14
tracked_sources() {
    git rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
        echo "formatting: $here is not a git checkout, cannot list the tracked files" >&2
        return 1
    }
    git ls-files -z '*.c' '*.cpp' '*.h'
}

check_format() {
    local files
    mapfile -d '' files < <(tracked_sources) && [ ${#files[@]} -gt 0 ] || return 1
    if ! "$clang_format" --dry-run --Werror "${files[@]}"; then
        echo "formatting: the files above are off; scripts/dev.sh format lays them out" >&2
        return 1
    fi
    echo "formatting: ${#files[@]} files as .clang-format lays them out"
}

format_tree() {
    local files
    mapfile -d '' files < <(tracked_sources) && [ ${#files[@]} -gt 0 ] || return 1
    "$clang_format" -i "${files[@]}"
}

build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
}

# The main job builds only what it runs and names (the capture tool, the
# virtual camera, the INDI driver), quietly: the build's output goes to a log shown only on failure.
build_quietly() {
    local preset=$1 log
    shift
    log=build/$preset-build.log
    mkdir -p build
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" --target "$@"; } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "build failed; the whole log is $here/$log" >&2
        return 1
    fi
}

main_job() {
    echo "Building the capture tool, the virtual camera and the INDI driver (log: build/default-build.log)..."
    build_quietly default corvane-capture corvane-sim indi_corvane_ccd
    local out=build/default/capture
    mkdir -p "$out"
    rm -f "$out/frame.fits" "$out/preview/frame.png"
    build/default/bin/corvane-capture --exposure 1 --output "$out/frame.fits" --preview
    echo "FITS image: $here/$out/frame.fits"
    echo "Preview:    $here/$out/preview/frame.png"
    cat <<EOF

Next:
  build/default/bin/corvane-capture --help   every option of the capture tool
  docs/user-guide.md                         the port, its permissions, the delays, KStars/Ekos
  scripts/dev.sh package                     build, check and install the Debian package
  the INDI driver on the virtual camera, for KStars/Ekos or any INDI client:
    indiserver -v build/default/bin/indi_corvane_ccd &
    indi_setprop "Corvane 12 bits.SIMULATION.ENABLE=On"
    indi_setprop "Corvane 12 bits.CONNECTION.CONNECT=On"
EOF
}

package_job() {
    build default
    local out=build/default/package deb
    rm -rf "$out"
    cpack --config build/default/CPackConfig.cmake -G DEB -B "$out" >/dev/null
    deb=$(ls "$here/$out"/corvane_*.deb)
    if command -v lintian >/dev/null; then
        lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "$deb"
    echo "Installed $deb"
    echo "Next: man corvane-capture, man indi_corvane_ccd, man corvane-alpaca, /usr/share/doc/corvane/user-guide.md"
}

# Each phase's wall time, printed when the suite ends (and kept in
# build/test-phases.txt), so that a slow phase shows.
phases=()
phase() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    phases+=("$(printf '%-34s %4d s' "$name" $((SECONDS - start)))")
}

# A build beside a test run: the tests mostly wait on the programs they drive
# and leave the cores idle much of the time; the build takes what they leave,
# at the idle scheduling class, so that the tests keep their pace. Its output goes
# to a log, shown when it is joined.
beside_pid=
beside_log=
beside_start=
build_beside() {
    beside_log=build/$1-build.log
    beside_start=$SECONDS
    # A process group of its own, so that a failing test run ends it too.
    setsid chrt --idle 0 nice -n 19 bash -c 'cmake --preset "$1" && cmake --build --preset "$1" -j "$2"' build-beside "$1" \
        "$jobs" >"$beside_log" 2>&1 &
    beside_pid=$!
    trap 'kill -- -"$beside_pid" 2>/dev/null || true' EXIT
}
join_beside() {
    local name=$1 overlap=$2 joined=$SECONDS status=0
    wait "$beside_pid" || status=$?
    trap - EXIT
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$beside_log" >&2
        echo "$name failed; the whole log is $here/$beside_log" >&2
        exit "$status"
    fi
    tail -n 3 "$beside_log"
    phases+=("$(printf '%-34s %4d s (%d s beside the %s)' "$name" $((SECONDS - beside_start)) \
        $((joined - beside_start)) "$overlap")")
}

test_suite() {
    # Most tests wait on the programs they drive (measured: ctest -j2 kept 2
    # cores 57 % busy), so ctest runs twice as many at once as there are cores.
    local test_jobs=$((2 * jobs)) fuzz=0
    command -v clang++ >/dev/null && fuzz=1
    mkdir -p build
    phase "formatting" check_format
    phase "default: configure + build" build default
    # The sanitized build runs the default build's end-to-end harnesses, so it
    # starts once that build is done.
    build_beside asan
    phase "default: tests" ctest --preset default -j "$test_jobs"
    join_beside "asan: configure + build" "default tests"
    if [ "$fuzz" -eq 1 ]; then
        build_beside fuzz
    fi
    # The package is the release build's: the default run installs and checks
    # it. What the tree alone decides (tree: the include layers) is the same in
    # every build, and the default run has checked it; so are the sweeps, a
    # result's values over many runs or through an outside solver, each run the
    # same code as single runs the sanitized suite has.
    phase "asan: tests" ctest --preset asan -j "$test_jobs" -LE 'package|tree|sweep'
    if [ "$fuzz" -eq 1 ]; then
        join_beside "fuzz: configure + build" "asan tests"
        # Half a minute for each target, side by side on the machine's cores.
        phase "fuzz: smoke" env FUZZ_SECONDS=30 FUZZ_JOBS="$jobs" bash fuzz/smoke.sh build/fuzz
    else
        echo "fuzz smoke run: SKIPPED (no clang)"
    fi
    phases+=("$(printf '%-34s %4d s' "in all" "$SECONDS")")
    printf '%s\n' "${phases[@]}" | tee build/test-phases.txt
}

case "${1:-}" in
main) install_missing; main_job ;;
test) install_missing; test_suite ;;
format) install_missing; format_tree ;;
package) install_missing; package_job ;;
*) echo "usage: $0 main|test|format|package" >&2; exit 2 ;;
esac
