#!/usr/bin/env bash
# A short fuzzing campaign: plugin_fuzzer (the plug-in against the virtual
# camera) from the seed corpus and, when it is built, alpaca_fuzzer (the Alpaca
# server's request-to-answer function), each for FUZZ_SECONDS (60 s by default),
# side by side, the machine's cores shared between them (libFuzzer's -fork).
# Exits non-zero on any finding (sanitizer report, broken invariant, time-out,
# memory limit), leaving the input that caused it in <build-dir>/fuzz-findings/
# and printing its decoded calls.
#
#   fuzz/smoke.sh <build-dir>        (the fuzz preset's build: build/fuzz)
#   FUZZ_SECONDS=600 FUZZ_JOBS=8 fuzz/smoke.sh <build-dir>   a longer run on 8 cores
#   FUZZ_WORK=<dir> keeps the grown corpora and the logs there
#   FUZZ_TARGET=alpaca_fuzzer fuzz/smoke.sh <build-dir>   one target alone
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: fuzz/smoke.sh <build-dir>}" && pwd) || exit 2
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
findings="$build/fuzz-findings"

if [ -n "${FUZZ_TARGET:-}" ]; then
    targets=("$FUZZ_TARGET")
else
    targets=(plugin_fuzzer)
    [ -x "$build/bin/alpaca_fuzzer" ] && targets+=(alpaca_fuzzer)
fi
for target in "${targets[@]}"; do
    if [ ! -x "$build/bin/$target" ]; then
        echo "fuzz smoke: $build/bin/$target is not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
        exit 2
    fi
done
# The cores, shared out: each target forks this many fuzzing processes.
forks=$((jobs / ${#targets[@]}))
[ "$forks" -ge 1 ] || forks=1

if [ -n "${FUZZ_WORK:-}" ]; then
    root=$FUZZ_WORK
    mkdir -p "$root"
else
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
fi

# One target's run in <root>/<target>; its exit status is libFuzzer's.
fuzz() {
    local target=$1 work="$root/$1" exe="$build/bin/$1" seeds
    seeds="$here/corpus"
    [ "$target" = plugin_fuzzer ] || seeds="$here/${target%_fuzzer}_corpus"
    mkdir -p "$work/corpus" "$work/artifacts"
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                   -artifact_prefix="$work/artifacts/")
    [ "$forks" -gt 1 ] && options+=(-fork="$forks")
    local corpora=("$work/corpus")
    [ -d "$seeds" ] && corpora+=("$seeds")
    (cd "$work" && "$exe" "${options[@]}" "${corpora[@]}") >"$work/log" 2>&1
}

# What a target's run found, printed; non-zero if it found anything.
report() {
    local target=$1 status=$2 work="$root/$1" exe="$build/bin/$1" found input
    echo "fuzz smoke: $target for ${seconds} s, ${forks} process(es)"
    grep -E '^#[0-9]+.*(DONE|pulse)|^stat::|ERROR|invariant broken|SUMMARY' "$work/log" | tail -n 12
    found=$(find "$work/artifacts" -type f | head -n 20)
    if [ "$status" -eq 0 ] && [ -z "$found" ]; then
        echo "fuzz smoke: $target: no finding"
        return 0
    fi
    mkdir -p "$findings"
    echo "fuzz smoke: $target FAILED (libFuzzer exit $status)"
    tail -n 40 "$work/log"
    for input in $found; do
        cp "$input" "$findings/"
        echo "--- $findings/$(basename "$input"), decoded:"
        CORVANE_FUZZ_TRACE=1 "$exe" -runs=1 "$input" 2>&1 | grep -vE '^(INFO|Running|Executed|\*\*\*)' | tail -n 40
    done
    return 1
}

pids=()
for target in "${targets[@]}"; do
    fuzz "$target" &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    wait "${pids[$i]}"
    report "${targets[$i]}" $? || failed=1
done
exit "$failed"
