#!/bin/sh
# Builds the benchmarks in Release and runs them all; prints one table with the goals.
#   BUILD_DIR    build directory (default: build-bench)
#   BENCH_ARGS   extra options for kestrins-intake-bench (see its --help)
# Takes about eight minutes; the database benchmarks write to $TMPDIR (default /tmp), so run
# it on the disk the server will use.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
JOBS=${JOBS:-2}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINS_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target kestrins-micro-bench kestrins-intake-bench \
    kestrins-modem-bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$BUILD_DIR/bin/kestrins-micro-bench" --benchmark_out="$out/micro.json" \
    --benchmark_out_format=json
# shellcheck disable=SC2086
"$BUILD_DIR/bin/kestrins-intake-bench" --micro "$out/micro.json" ${BENCH_ARGS:-}
# Pages through 1, 2 and 3 modems, and through two servers when KESTRINS_TEST_PG names a
# database server (eval "$(scripts/pg-test-cluster.sh)" first); about three minutes.
"$BUILD_DIR/bin/kestrins-modem-bench"
