#!/bin/sh
# Installs the Debian package on this machine and tries it, then removes and purges it. Run as
# root on a machine that may be changed (CI runs it after scripts/package.sh). No systemd is
# needed: the installed server is started by hand as the user kestrins, with the installed
# modem simulator as its modem.
#   package-test.sh [build-pkg/kestrins_<version>_amd64.deb]
set -eu
cd "$(dirname "$0")/.."
DEB=${1:-$(ls build-pkg/kestrins_*_amd64.deb 2>/dev/null | tail -n 1)}
[ -f "$DEB" ] || { echo "package-test.sh: no package (run scripts/package.sh)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: run as root" >&2; exit 1; }
if dpkg-query -W -f='${Status}' kestrins 2>/dev/null | grep -q "install ok"; then
    echo "package-test.sh: kestrins is installed already; purge it first" >&2
    exit 1
fi

# logrotate tries the package's rotation (the package only recommends it).
scripts/install-deps.sh logrotate

CONF=/etc/kestrins/kestrins.ini
DATA=/var/lib/kestrins
WORK=$(mktemp -d)
chmod 0755 "$WORK"  # the user kestrins reaches its own folder in it
SERVER_PID=""
SIM_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null || true
    if dpkg-query -W -f='${Status}' kestrins 2>/dev/null | grep -q "ok"; then
        dpkg -P kestrins >/dev/null 2>&1 || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    for f in "$WORK"/server.log "$WORK"/modem.log; do
        [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
    done
    exit 1
}
# Waits up to $2 seconds for the file $1 to contain the text $3.
wait_for() {
    i=0
    while ! grep -qF -- "$3" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -le $(($2 * 10)) ] || return 1
        sleep 0.1
    done
}
# Runs a command as the service's user, in the service's environment (exec: the pid of a
# command started in the background is the program's own).
as_kestrins() {
    exec setpriv --reuid=kestrins --regid=kestrins --init-groups \
        env -u TETHRA_REGISTRY HOME="$DATA" KESTRINS_HOME="$DATA" "$@"
}
# What the package could leave behind: every path in the places it installs to or writes,
# without the package manager's own records and caches.
snapshot() {
    find /usr /lib /etc /var/lib /opt -xdev \
        \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/postgresql \
        -o -path /var/lib/ucf -o -path /var/lib/logrotate \
        -o -path /var/lib/systemd/deb-systemd-helper-enabled \
        -o -path /var/lib/systemd/deb-systemd-helper-masked \) -prune -o -print |
        grep -v -E '^/etc/(passwd|group|shadow|gshadow)-?$|^/etc/ld\.so\.cache$' | sort
}

snapshot >"$WORK/before"

echo "== dpkg -i $DEB"
dpkg -i "$DEB" | tee "$WORK/install.log"
grep -q "set COMPort" "$WORK/install.log" || fail "postinst did not say to set COMPort"

echo "== Layout"
for f in /usr/sbin/kestrins-nt /usr/bin/kestrins-alert /usr/bin/kestrins-admin /usr/bin/kestrins-modemsim \
    /usr/bin/kestrins-setting /usr/lib/kestrins/libtethra.so /lib/systemd/system/kestrinserver.service \
    /etc/logrotate.d/kestrins /usr/share/man/man8/kestrins-nt.8.gz \
    /usr/share/man/man1/kestrins-alert.1.gz /usr/share/man/man1/kestrins-setting.1.gz \
    /usr/share/man/man1/kestrins-modemsim.1.gz /usr/share/man/man1/kestrins-admin.1.gz; do
    [ -e "$f" ] || fail "$f is missing"
done
[ "$(stat -c '%a %U:%G' $CONF)" = "640 root:kestrins" ] || fail "$CONF: $(stat -c '%a %U:%G' $CONF)"
[ "$(stat -c '%a %U:%G' $DATA)" = "700 kestrins:kestrins" ] || fail "$DATA: $(stat -c '%a %U:%G' $DATA)"
[ "$(stat -c '%U' $DATA/data.mdb)" = "kestrins" ] || fail "postinst made no data.mdb for kestrins"
# The status endpoint's token, made by -initdb as kestrins; the lists of the endpoint ask for it.
[ "$(stat -c '%a %U:%G' $DATA/status.token)" = "640 kestrins:kestrins" ] ||
    fail "$DATA/status.token: $(stat -c '%a %U:%G' $DATA/status.token 2>&1)"
grep -qx "Library=/usr/lib/kestrins/libtethra.so" /usr/lib/kestrins/tethra-registry/Tethra.Winsock ||
    fail "the registry does not name the installed library"
grep -q '^# COMPort=1$' $CONF || fail "$CONF is not the commented sample"

if command -v systemd-analyze >/dev/null; then
    # The README gives the unit's rating (1.5); a unit that loses its hardening fails here.
    echo "== systemd-analyze security"
    systemd-analyze security --offline=true --threshold=20 \
        /lib/systemd/system/kestrinserver.service >"$WORK/security.log" 2>&1 ||
        fail "the unit's exposure is above 2.0: $(tail -n 1 "$WORK/security.log")"
    tail -n 1 "$WORK/security.log"
fi

echo "== kestrins-nt -checkconfig as kestrins"
(as_kestrins kestrins-nt -c $CONF -checkconfig) >"$WORK/check.log" || {
    cat "$WORK/check.log"
    fail "-checkconfig failed on the installed configuration"
}
grep -qx "configuration file: $CONF" "$WORK/check.log" || fail "-checkconfig read another file"

echo "== An alert through the simulator with the installed programs"
install -d -o kestrins -g kestrins -m 0700 "$WORK/modem"
(as_kestrins kestrins-modemsim --link "$WORK/modem/line" --control "$WORK/modem/ctl") \
    >"$WORK/modem.log" 2>&1 &
SIM_PID=$!
wait_for "$WORK/modem.log" 10 "PTY " || fail "the simulator did not start"
# Ports of their own, so that nothing else on this machine is in the way.
cat >>$CONF <<EOF
COMPort=$WORK/modem/line
Handshake=NONE
AlertServerPort=18471
AlertMonitorPort=18470
StatusPort=18472
EOF
(as_kestrins kestrins-nt -c $CONF -checkconfig) >"$WORK/check.log" ||
    fail "-checkconfig failed with COMPort set: $(cat "$WORK/check.log")"
(as_kestrins kestrins-admin -c $CONF group add OPS --description "Package test") ||
    fail "kestrins-admin could not add a group"
(as_kestrins kestrins-admin -c $CONF level set OPS 1 +447700900123) ||
    fail "kestrins-admin could not set a level"
(cd $DATA && as_kestrins kestrins-nt -c $CONF -debug) >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
wait_for "$WORK/server.log" 60 "Start-up complete" || fail "the server did not start"
wait_for "$WORK/server.log" 60 "Modem ready" || fail "the modem did not become ready"
grep -q " /usr/lib/kestrins/libtethra.so$" /proc/$SERVER_PID/maps ||
    fail "the server did not load the installed socket library"
kestrins-alert --port 18471 alert OPS "Package test at %t" || fail "the alert was not accepted"
wait_for "$WORK/modem.log" 30 "SMS +447700900123 " || fail "no SMS reached the simulator"
grep -F "SMS +447700900123 " "$WORK/modem.log" | grep -q "Package test at" ||
    fail "the SMS does not carry the alert"
if command -v logrotate >/dev/null; then
    # The package's rotation while the server runs: the journal is renamed, the server is told
    # (systemd would pass on the HUP; here it is sent by hand), and the next page starts a new
    # journal.
    echo "== logrotate"
    logrotate -f /etc/logrotate.d/kestrins || fail "logrotate refused the package's configuration"
    [ -f $DATA/sms-out.txt.1 ] && [ ! -e $DATA/sms-out.txt ] || fail "sms-out.txt was not rotated"
    kill -HUP "$SERVER_PID"
    wait_for "$WORK/server.log" 10 "SIGHUP: reopening journals" || fail "the HUP was not logged"
    kestrins-alert --port 18471 alert OPS "After the rotation" || fail "the second alert failed"
    wait_for "$WORK/modem.log" 30 "After the rotation" || fail "no SMS after the rotation"
    wait_for $DATA/sms-out.txt 10 "After the rotation" || fail "the new journal has no line"
    [ "$(stat -c '%a %U' $DATA/sms-out.txt)" = "600 kestrins" ] || fail "the new journal is not private"
fi
kill "$SERVER_PID"
wait "$SERVER_PID" || fail "the server did not stop cleanly"
SERVER_PID=""
kill "$SIM_PID" && wait "$SIM_PID" || true
SIM_PID=""

echo "== dpkg -r: the data and the configuration stay, nothing else"
dpkg -r kestrins
snapshot >"$WORK/removed"
comm -13 "$WORK/before" "$WORK/removed" >"$WORK/left"
# Kept until purge: the data, the conffiles (kestrins.ini, the logrotate configuration) and
# their directory, and the service's enablement and mask that debhelper records so that a
# reinstall finds the service as it was.
dpkg-deb -I "$DEB" conffiles | sed 's/^ *//' >"$WORK/conffiles"
grep -v -x -F -f "$WORK/conffiles" "$WORK/left" |
    grep -v -E "^$DATA(/|$)|^/etc/kestrins$|^/etc/systemd/system/kestrinserver\.service$|^/etc/systemd/system/multi-user\.target\.wants(/kestrinserver\.service)?$" \
        >"$WORK/stray" || true
[ ! -s "$WORK/stray" ] || fail "left after dpkg -r: $(cat "$WORK/stray")"
[ -f $DATA/data.mdb ] && [ -f $DATA/sms-out.txt ] || fail "dpkg -r removed the data"
[ -f $CONF ] || fail "dpkg -r removed the configuration"

echo "== dpkg -P: nothing left"
dpkg -P kestrins
snapshot >"$WORK/purged"
comm -13 "$WORK/before" "$WORK/purged" >"$WORK/left"
[ ! -s "$WORK/left" ] || fail "left after dpkg -P: $(cat "$WORK/left")"
! getent passwd kestrins >/dev/null || fail "the user kestrins is still there"
! getent group kestrins >/dev/null || fail "the group kestrins is still there"
echo "Package test passed"
