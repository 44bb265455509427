#!/bin/sh
# Installs what is missing, builds everything and runs every test.
#   BUILD_DIR     build directory (default: build)
#   CMAKE_ARGS    extra arguments for cmake, e.g. -DKESTRINS_SANITIZE=ON
#   BUILD_TARGETS what to build (default: everything)
#   CTEST_ARGS    extra arguments for ctest, e.g. "-L threads" for the threaded tests only
#   JOBS          parallel compile jobs (default: the number of processors)
#   CTEST_JOBS    tests run at once (default: JOBS); most tests wait on a server or a modem
#                 simulator, so CI runs twice as many as there are processors
# Compiles through ccache when it is installed (its cache is outside the clone, by default
# ~/.cache/ccache), so a second build directory or a later run reuses earlier compilations.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
CTEST_JOBS=${CTEST_JOBS:-$JOBS}
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja -DKESTRINS_WERROR=ON ${CMAKE_ARGS:-}
if [ -n "${BUILD_TARGETS:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$BUILD_DIR" -j "$JOBS" --target $BUILD_TARGETS
else
    cmake --build "$BUILD_DIR" -j "$JOBS"
fi
# The console's tests draw no window.
export QT_QPA_PLATFORM=offscreen
# shellcheck disable=SC2086
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$CTEST_JOBS" --timeout 300 ${CTEST_ARGS:-}
