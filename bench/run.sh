#!/usr/bin/env bash
# Runs every benchmark and prints the figures bench/README.md describes.
#
#   bench/run.sh <build-dir>     (or: cmake --build --preset default --target bench)
#
# The build must have CORVANE_BUILD_BENCH=ON. JSON results stay in
# <build-dir>/bench-results/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: bench/run.sh <build-dir>}" && pwd)
bin="$build/bin"
out="$build/bench-results"
mkdir -p "$out"

echo "== machine"
echo "nproc: $(nproc)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "kernel: $(uname -sr)"
echo

run() { # name executable [benchmark options...]
    local name=$1 exe=$2
    shift 2
    if [ ! -x "$bin/$exe" ]; then
        echo "== $name: SKIPPED ($exe not built)"
        return 0
    fi
    echo "== $name"
    "$bin/$exe" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@"
    echo
}

# Plug-in and bare loop interleaved, repeated: the ratio is taken between medians.
run readout readout_bench --benchmark_filter='Readout|Accesses' --benchmark_repetitions=7 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
run emptying readout_bench --benchmark_filter='EmptyingWait'
run virtual_camera virtual_camera_bench
run linux_bindings linux_binding_bench
run capture capture_bench
for extra in "$bin"/sim_bench; do
    [ -x "$extra" ] && run "$(basename "$extra")" "$(basename "$extra")"
done

echo "== the capture tool, end to end (full frame, 0.01 s exposure, default delays, FITS written)"
if [ -x "$bin/corvane-capture" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    for i in 1 2 3 4 5; do
        start=$(date +%s%N)
        "$bin/corvane-capture" --exposure 0.01 --output "$tmp/frame.fits" --overwrite --quiet
        end=$(date +%s%N)
        echo "  run $i: $(((end - start) / 1000000)) ms"
    done
else
    echo "  SKIPPED (corvane-capture not built)"
fi
echo

echo "== corvane-alpaca on loopback (virtual camera)"
if [ -x "$bin/alpaca_bench" ]; then
    "$bin/alpaca_bench" "$bin/corvane-alpaca" | tee "$out/alpaca.txt"
else
    echo "  SKIPPED (alpaca_bench not built)"
fi
echo

echo "== instruction counts (callgrind)"
if command -v valgrind >/dev/null; then
    bash "$here/callgrind.sh" "$build"
else
    echo "  SKIPPED (valgrind not installed)"
fi
echo

echo "== summary"
python3 "$here/report.py" "$out"
