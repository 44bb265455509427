#!/bin/sh
# Installs what is missing, builds everything and runs every test.
#   BUILD_DIR   build directory (default: build)
#   CMAKE_ARGS  extra arguments for cmake, e.g. -DKESTRINS_SANITIZE=ON
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja -DKESTRINS_WERROR=ON ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"
# The console's tests draw no window.
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300
