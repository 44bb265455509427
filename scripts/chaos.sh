#!/bin/sh
# Builds what the fault-injection checker needs (when it is missing or out of date) and runs
# it: tests/chaos/README.md says what it does and how to read its table.
#
#   scripts/chaos.sh [--minutes N] [--engine pg|file] [--seed S] [other options of chaos.py]
#
# With --engine pg (the default) the PostgreSQL test cluster is started first
# (scripts/pg-test-cluster.sh). BUILD_DIR names the build tree (default: build).
# Exit status: 0 no violation, 1 a violation, 2 the run could not be made.
set -eu

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

engine=pg
prev=
for arg in "$@"; do
    [ "$prev" = --engine ] && engine=$arg
    case "$arg" in --engine=*) engine=${arg#--engine=} ;; esac
    prev=$arg
done

for tool in python3 cmake ninja; do
    command -v "$tool" >/dev/null 2>&1 || { echo "chaos: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    nice cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2 || exit 2
fi
nice ninja -C "$BUILD_DIR" kestrins-nt kestrins-modemsim >&2 || exit 2

if [ "$engine" = pg ] && [ -z "${KESTRINS_TEST_PG:-}" ]; then
    eval "$(scripts/pg-test-cluster.sh)" || exit 2
fi

exec nice python3 tests/chaos/chaos.py --bin "$(cd "$BUILD_DIR/bin" && pwd)" "$@"
