#!/bin/sh
# Starts the alert server in the foreground. On first use it builds the programs, prepares
# the home directory ($KESTRINS_HOME, default ~/kestrins) with a kestrins.ini and a new
# data.mdb, and a sample group "demo" whose level-1 member is the simulated phone.
# While COMPort names the bundled modem simulator (the default), the simulator is started
# too: each SMS the server sends is printed as "SMS <number> <text>", and replies are typed
# into the control file with the code of the page:  echo "reply 4821" > ~/kestrins/modem.ctl
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-release}
if [ ! -x "$BUILD_DIR/bin/kestrins-nt" ] || [ ! -x "$BUILD_DIR/bin/kestrins-modemsim" ]; then
    echo "Configuring the build in $BUILD_DIR"
    mkdir -p "$BUILD_DIR"
    if ! cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINS_TESTS=OFF \
        >"$BUILD_DIR/configure.log" 2>&1; then
        cat "$BUILD_DIR/configure.log" >&2
        echo "Configuring failed (log: $BUILD_DIR/configure.log)" >&2
        exit 1
    fi
fi
# Ninja prints one line per step ("[12/80] Building ..."); the first build takes a few minutes.
echo "Building in $BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$(nproc)"
BIN="$ROOT/$BUILD_DIR/bin"

# The value of `key` in kestrins.ini, read as the server reads it: lines end at CR LF, LF
# or CR; keys in any case; blanks around the key and the value are dropped; the first line
# with the key counts. Prints `default` when no line holds the key.
ini_value() {
    tr '\r' '\n' <"$KESTRINS_HOME/kestrins.ini" | awk -v key="$1" -v def="$2" '
        BEGIN { key = tolower(key); found = 0 }
        !found && (eq = index($0, "=")) > 0 {
            k = substr($0, 1, eq - 1); gsub(/^[ \t]+|[ \t]+$/, "", k)
            if (tolower(k) == key) {
                v = substr($0, eq + 1); gsub(/^[ \t]+|[ \t]+$/, "", v)
                print v; found = 1
            }
        }
        END { if (!found) print def }'
}

export KESTRINS_HOME="${KESTRINS_HOME:-$HOME/kestrins}"
mkdir -p "$KESTRINS_HOME"
SIM_LINK="$KESTRINS_HOME/modem"
if [ ! -f "$KESTRINS_HOME/kestrins.ini" ]; then
    printf 'AlertMonitorPort=8070\r\nAlertServerPort=8071\r\nCOMPort=%s\r\nHandshake=NONE\r\nApiAddress=127.0.0.1\r\nDataStorePassword=p7zq2rm5tc9vh3bw6ny8\r\n' \
        "$SIM_LINK" > "$KESTRINS_HOME/kestrins.ini"
    chmod 600 "$KESTRINS_HOME/kestrins.ini"
    echo "Wrote $KESTRINS_HOME/kestrins.ini"
fi
if [ ! -f "$KESTRINS_HOME/data.mdb" ]; then
    "$BIN/kestrins-nt" -initdb
    sqlite3 "$KESTRINS_HOME/data.mdb" \
        "insert into tbalertgrp (grp_code, grp_desc) values ('demo','Sample group');" \
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('demo',1,'+447700900123');" \
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('demo',2,'+447700900456');"
    echo "Added the sample group 'demo' (level 1 +447700900123, level 2 +447700900456)"
fi

# What the server will use: COMPort n is /dev/ttyS(n-1), an absolute path stands as it is.
PORT=$(ini_value AlertServerPort 8071)
COMPORT=$(ini_value COMPort 1)
case "$PORT" in
    '' | *[!0-9]*) PORT="$PORT (not a port number: the server will refuse it)" ;;
    *) if [ ${#PORT} -gt 5 ] || [ "$PORT" -gt 65535 ]; then
           PORT="$PORT (above 65535: the server will refuse it)"
       fi ;;
esac
case "$COMPORT" in
    /*) DEVICE=$COMPORT ;;
    '' | *[!0-9]*) DEVICE="COMPort=$COMPORT (not a number or a device path: the server will refuse it)" ;;
    *) DEVICE=/dev/ttyS$(awk -v n="$COMPORT" 'BEGIN { print n - 1 }') ;;
esac
SIM_PID=""
if [ "$DEVICE" = "$SIM_LINK" ]; then
    rm -f "$SIM_LINK" "$KESTRINS_HOME/modem.ctl"
    "$BIN/kestrins-modemsim" --link "$SIM_LINK" --control "$KESTRINS_HOME/modem.ctl" --number +447700900123 --quiet </dev/null &
    SIM_PID=$!
    trap 'kill $SIM_PID 2>/dev/null || true' EXIT INT TERM
    i=0
    while [ ! -e "$SIM_LINK" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    echo "Modem simulator on $SIM_LINK; reply with: echo \"reply <code>\" > $KESTRINS_HOME/modem.ctl"
fi

cd "$KESTRINS_HOME"
echo "Alert server port: $PORT"
echo "Modem device: $DEVICE"
echo "Starting the alert server (settings in $KESTRINS_HOME/kestrins.ini); stop with Ctrl-C"
"$BIN/kestrins-nt" -debug
