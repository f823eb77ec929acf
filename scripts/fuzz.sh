#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, writes their seed corpora anew,
# and runs every target for the given number of seconds (60 by default), as
# many at once as there are cores, each with the dictionary of its format's
# tokens (fuzz/<target>.dict). Each target grows its own corpus in
# build-fuzz/corpus/<target>; the seeds are only read. Prints, per target, the
# runs, the coverage, the seconds it ran and any crash with its reproducer and
# the command that replays it; exits non-zero when a target crashed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh [seconds per target]" >&2
    exit 2
fi

"$root/scripts/setup-deps.sh"
build="$root/build-fuzz"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
start=$(date +%s)
cmake --build "$build" -j"$(nproc)"
echo "fuzz: built in $(( $(date +%s) - start )) s"

targets=(fuzz_pack_restore fuzz_lzma_decode fuzz_png_chunks fuzz_envelope fuzz_settings fuzz_container_restore)
logs="$build/logs"
rm -rf "$logs"
mkdir -p "$logs"

# A leak is a failure like any other; UBSan stops at its first finding.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Each run leaves its exit status and the seconds it took beside its log.
# No input is large, so no parser ever needs a block of 256 MiB: one that
# reserves what a length field claims before checking it against the bytes
# fails at once rather than when the memory runs out.
run_target() {
    local t=$1 status=0 start
    start=$(date +%s%N)
    mkdir -p "$build/corpus/$t" "$build/crashes/$t"
    # New inputs go to the first folder only, so the seeds stay as written.
    "$build/$t" "$build/corpus/$t" "$build/seeds/$t" -dict="$root/fuzz/$t.dict" \
        -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -malloc_limit_mb=256 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$t/" >"$logs/$t.log" 2>&1 || status=$?
    echo "$status" >"$logs/$t.status"
    echo $(( ($(date +%s%N) - start) / 1000000 )) >"$logs/$t.ms"
}

echo "fuzz: ${#targets[@]} targets, $seconds s each, up to $(nproc) at once"
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do
        wait -n || true
    done
    run_target "$t" &
done
wait

failed=0
printf '\n%-24s %12s %8s %8s %8s  %s\n' target runs cov ft seconds result
for t in "${targets[@]}"; do
    log="$logs/$t.log"
    status=$(cat "$logs/$t.status" 2>/dev/null || echo "?")
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
    [ -n "$runs" ] || runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    if [ "$status" = 0 ] && [ -z "$artifact" ]; then
        result=ok
    else
        result="FAILED (exit $status)"
        failed=1
    fi
    ms=$(cat "$logs/$t.ms" 2>/dev/null || echo "")
    secs=${ms:+$((ms / 1000)).$((ms % 1000 / 100))}
    printf '%-24s %12s %8s %8s %8s  %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${secs:-?}" "$result"
    if [ "$result" != ok ]; then
        grep -E '^(==[0-9]+== ?ERROR|SUMMARY|\*\*\* fuzz check failed)' "$log" | head -n 5 | sed 's/^/    /'
        if [ -n "$artifact" ]; then
            echo "    reproducer: $artifact"
            echo "    replay:     $build/$t $artifact"
        fi
        echo "    log:        $log"
    fi
done
exit "$failed"
