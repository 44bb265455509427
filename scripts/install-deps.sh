#!/bin/sh
# Installs every Debian package that building, testing and running the system need.
# Does nothing when they are all present already.
set -eu
PKGS="build-essential cmake ninja-build pkg-config ccache
qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-httpserver-dev qt6-websockets-dev libqt6sql6-sqlite
libsqlite3-dev sqlite3 libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev xvfb xauth python3
libpq-dev postgresql postgresql-client python3-prometheus-client
libcurl4-openssl-dev python3-aiosmtpd
prometheus-alertmanager curl openssl tzdata"
# Packages named on the command line come too (scripts/package.sh adds its packaging tools).
PKGS="$PKGS $*"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
