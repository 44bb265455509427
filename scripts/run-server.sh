#!/bin/sh
# Starts the alert server in the foreground. On first use it builds the programs, prepares
# the home directory ($KESTRINS_HOME, default ~/kestrins) with a kestrins.ini and a new
# data.mdb, and a sample group "demo" whose level-1 member is the simulated phone.
# While COMPort names the bundled modem simulator (the default), the simulator is started
# too: each SMS the server sends is printed as "SMS <number> <text>", and replies are typed
# into the control file:  echo "reply 1" > ~/kestrins/modem.ctl
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-release}
if [ ! -x "$BUILD_DIR/bin/kestrins-nt" ] || [ ! -x "$BUILD_DIR/bin/kestrins-modemsim" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINS_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" >/dev/null
BIN="$ROOT/$BUILD_DIR/bin"

export KESTRINS_HOME="${KESTRINS_HOME:-$HOME/kestrins}"
mkdir -p "$KESTRINS_HOME"
SIM_LINK="$KESTRINS_HOME/modem"
if [ ! -f "$KESTRINS_HOME/kestrins.ini" ]; then
    printf 'AlertMonitorPort=8070\r\nAlertServerPort=8071\r\nCOMPort=%s\r\nHandshake=NONE\r\nDataStorePassword=p7zq2rm5tc9vh3bw6ny8\r\n' \
        "$SIM_LINK" > "$KESTRINS_HOME/kestrins.ini"
    chmod 600 "$KESTRINS_HOME/kestrins.ini"
    echo "Wrote $KESTRINS_HOME/kestrins.ini"
fi
if [ ! -f "$KESTRINS_HOME/data.mdb" ]; then
    "$BIN/kestrins-nt" -initdb
    sqlite3 "$KESTRINS_HOME/data.mdb" \
        "insert into tbalertgrp values ('demo','Sample group');" \
        "insert into tbalertusr values ('demo',1,'+447700900123');" \
        "insert into tbalertusr values ('demo',2,'+447700900456');"
    echo "Added the sample group 'demo' (level 1 +447700900123, level 2 +447700900456)"
fi

COMPORT=$(sed -n 's/^[Cc][Oo][Mm][Pp][Oo][Rr][Tt]=\(.*\)\r\{0,1\}$/\1/p' "$KESTRINS_HOME/kestrins.ini" | tr -d '\r' | head -n 1)
SIM_PID=""
if [ "$COMPORT" = "$SIM_LINK" ]; then
    rm -f "$SIM_LINK" "$KESTRINS_HOME/modem.ctl"
    "$BIN/kestrins-modemsim" --link "$SIM_LINK" --control "$KESTRINS_HOME/modem.ctl" --number +447700900123 --quiet </dev/null &
    SIM_PID=$!
    trap 'kill $SIM_PID 2>/dev/null || true' EXIT INT TERM
    i=0
    while [ ! -e "$SIM_LINK" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    echo "Modem simulator on $SIM_LINK; reply with: echo \"reply <code>\" > $KESTRINS_HOME/modem.ctl"
fi

cd "$KESTRINS_HOME"
echo "Alert server on port 8071; stop with Ctrl-C"
"$BIN/kestrins-nt" -debug
