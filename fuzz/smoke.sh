#!/usr/bin/env bash
# A short fuzzing campaign of the plug-in against the virtual camera: 60 s of
# plugin_fuzzer from the seed corpus, then 60 s of alpaca_fuzzer (the Alpaca
# server's request-to-answer function) when it is built. Exits non-zero on any finding (sanitizer
# report, broken invariant, time-out, memory limit), leaving the input that
# caused it in <build-dir>/fuzz-findings/ and printing its decoded calls.
#
#   fuzz/smoke.sh <build-dir>        (the fuzz preset's build: build/fuzz)
#   FUZZ_SECONDS=600 FUZZ_JOBS=8 fuzz/smoke.sh <build-dir>   a longer run
#   FUZZ_WORK=<dir> keeps the grown corpus and the logs there
#   FUZZ_TARGET=alpaca_fuzzer fuzz/smoke.sh <build-dir>   one target alone
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: fuzz/smoke.sh <build-dir>}" && pwd) || exit 2
target=${FUZZ_TARGET:-plugin_fuzzer}
exe="$build/bin/$target"
seeds="$here/corpus"
[ "$target" = plugin_fuzzer ] || seeds="$here/${target%_fuzzer}_corpus"
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
if [ ! -x "$exe" ]; then
    echo "fuzz smoke: $exe is not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 2
fi

if [ -n "${FUZZ_WORK:-}" ]; then
    work=$FUZZ_WORK
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/corpus" "$work/artifacts"
findings="$build/fuzz-findings"

options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$work/artifacts/")
if [ "$jobs" -gt 1 ]; then
    options+=(-jobs="$jobs" -workers="$jobs")
fi
echo "fuzz smoke: $target for ${seconds} s, ${jobs} job(s)"
corpora=("$work/corpus")
[ -d "$seeds" ] && corpora+=("$seeds")
(cd "$work" && "$exe" "${options[@]}" "${corpora[@]}") >"$work/log" 2>&1
status=$?
grep -E '^#[0-9]+.*(DONE|pulse)|^stat::|ERROR|invariant broken|SUMMARY' "$work/log" | tail -n 12
for log in "$work"/fuzz-*.log; do
    [ -e "$log" ] || continue
    echo "$(basename "$log"): $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
    grep -hE 'ERROR|invariant broken|SUMMARY' "$log" | head -n 20
done

found=$(find "$work/artifacts" -type f | head -n 20)
if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    mkdir -p "$findings"
    echo "fuzz smoke: FAILED (libFuzzer exit $status)"
    tail -n 40 "$work/log"
    for input in $found; do
        cp "$input" "$findings/"
        echo "--- $findings/$(basename "$input"), decoded:"
        CORVANE_FUZZ_TRACE=1 "$exe" -runs=1 "$input" 2>&1 | grep -vE '^(INFO|Running|Executed|\*\*\*)' | tail -n 40
    done
    exit 1
fi
echo "fuzz smoke: no finding"
if [ -z "${FUZZ_TARGET:-}" ] && [ -x "$build/bin/alpaca_fuzzer" ]; then
    FUZZ_TARGET=alpaca_fuzzer FUZZ_WORK=${FUZZ_WORK:+$FUZZ_WORK/alpaca} bash "$here/smoke.sh" "$build"
    exit $?
fi
