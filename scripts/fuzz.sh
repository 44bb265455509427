#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time over its corpus.
#   BUILD_DIR   build directory (default: build-fuzz)
#   FUZZ_TIME   seconds per target (default: 60)
#   FUZZ_JOBS   build jobs (default: 2)
# A crash stops the script; libFuzzer leaves the input as crash-* in $BUILD_DIR/findings.
# Fix the fault, then add the input to fuzz/corpus/<target>/ so that the test run replays it.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_TIME=${FUZZ_TIME:-60}
TARGETS="pdu_decoder at_parser request ini status_report api_events"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKESTRINS_FUZZ=ON -DKESTRINS_SANITIZE=ON -DKESTRINS_TESTS=OFF >/dev/null
for t in $TARGETS; do set -- "$@" "fuzz_$t"; done
cmake --build "$BUILD_DIR" -j "${FUZZ_JOBS:-2}" --target "$@"

findings="$BUILD_DIR/findings"
mkdir -p "$findings"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in $TARGETS; do
    # New inputs go to a scratch corpus; the stored corpus stays small and reviewed.
    work="$findings/$t-corpus"
    mkdir -p "$work"
    echo "== fuzz_$t for ${FUZZ_TIME}s"
    "$BUILD_DIR/bin/fuzz_$t" -max_total_time="$FUZZ_TIME" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$t-" \
        "$work" "fuzz/corpus/$t" 2>"$findings/$t.log" || {
        tail -n 60 "$findings/$t.log"
        echo "fuzz_$t found a fault; the input is in $findings" >&2
        exit 1
    }
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$findings/$t.log" || true
done
