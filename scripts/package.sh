#!/bin/sh
# Builds the Debian package kestrins_<version>_amd64.deb from a Release build (no tests) with
# debhelper, and checks it with lintian. The version is the one project() in CMakeLists.txt
# gives. Installs the packaging tools when they are missing.
#   PKG_DIR   where the copy of the sources is built and the .deb is left (default build-pkg)
#   JOBS      parallel compile jobs (default 2)
set -eu
cd "$(dirname "$0")/.."
PKG_DIR=${PKG_DIR:-build-pkg}
JOBS=${JOBS:-2}

scripts/install-deps.sh debhelper lintian dpkg-dev fakeroot

VERSION=$(sed -n 's/^project(kestrins VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$VERSION" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
DEB="kestrins_${VERSION}_amd64.deb"

# dpkg-buildpackage works in the source tree and leaves its results beside it: a copy of the
# sources (what git tracks or would track) keeps both out of the working tree. Kept between
# runs, so that a second build compiles only what changed.
echo "== Sources for kestrins $VERSION in $PKG_DIR/src"
# debian/ starts afresh each time (debhelper's stamps would skip the build); the compiled
# objects in obj-kestrins stay.
rm -rf "$PKG_DIR/src/debian"
mkdir -p "$PKG_DIR/src"
git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$PKG_DIR/src"
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
    COMMIT="$(git rev-parse --short HEAD 2>/dev/null || echo unknown) with local changes"
else
    COMMIT=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
fi
cat > "$PKG_DIR/src/debian/changelog" <<CHANGELOG
kestrins ($VERSION) unstable; urgency=medium

  * kestrins $VERSION, built from commit $COMMIT.

 -- Kestrins developers <kestrins@example.org>  $(date -R)
CHANGELOG

# The build compiles through ccache when it is installed (CMakeLists.txt). debhelper gives the
# build a HOME of its own inside the copy, where a cache would be lost with debian/ at the
# next run: keep the user's cache (by default ~/.cache/ccache), outside the clone.
if command -v ccache >/dev/null 2>&1; then
    CCACHE_DIR=${CCACHE_DIR:-$(ccache --get-config cache_dir)}
    export CCACHE_DIR
fi

echo "== Building $DEB (Release, $JOBS jobs)"
rm -f "$PKG_DIR"/kestrins_*.deb "$PKG_DIR"/kestrins-dbgsym_*.deb "$PKG_DIR"/kestrins_*.buildinfo "$PKG_DIR"/kestrins_*.changes
(cd "$PKG_DIR/src" &&
    DEB_BUILD_OPTIONS="parallel=$JOBS nocheck noautodbgsym" dpkg-buildpackage -b -uc -us --no-pre-clean)
[ -f "$PKG_DIR/$DEB" ] || { echo "package.sh: $PKG_DIR/$DEB was not made" >&2; exit 1; }

echo "== lintian $DEB"
lintian --fail-on error --info "$PKG_DIR/$DEB"
echo "Package: $PKG_DIR/$DEB"
