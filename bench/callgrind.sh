#!/usr/bin/env bash
# Instructions per pixel of one full-frame readout (768 x 512, binning 1) on
# the counting camera, under callgrind: the plug-in's PluginReadCCD and the
# bare loop, at settle counts 1 and 3. The backend's own instructions
# (counting_port.cpp) are counted apart from the code under test.
#
#   bench/callgrind.sh <build-dir>
set -euo pipefail

build=${1:?usage: bench/callgrind.sh <build-dir>}
exe="$build/bin/readout_once"
[ -x "$exe" ] || { echo "callgrind.sh: $exe not built (configure with CORVANE_BUILD_BENCH=ON)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pixels=$((768 * 512))

printf '%-9s %2s %12s %12s %12s\n' code N "Ir/pixel" "own/pixel" "port/pixel"
for settle in 1 3; do
    for mode in plugin baseline; do
        case $mode in
        plugin) toggle='PluginReadCCD' ;;
        baseline) toggle='corvane::bench::BaselineReadout*' ;;
        esac
        out="$work/callgrind.$mode.$settle"
        valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no "--toggle-collect=$toggle" \
            "$exe" "$mode" "$settle" >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
        # Self cost per function; the backend's functions live in counting_port.cpp.
        callgrind_annotate --inclusive=no --threshold=100 --auto=no "$out" |
            awk -v pixels="$pixels" -v mode="$mode" -v settle="$settle" '
                /file:function/ { listing = 1; next }
                listing && $1 ~ /^[0-9,]+$/ && $2 ~ /^\(/ {
                    cost = $1; gsub(",", "", cost)
                    if ($0 ~ /counting_port\.cpp:/) port += cost; else own += cost
                }
                END { printf "%-9s %2d %12.1f %12.1f %12.1f\n", mode, settle, (own + port) / pixels, own / pixels, port / pixels }'
    done
done
