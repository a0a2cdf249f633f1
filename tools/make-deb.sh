#!/usr/bin/env bash
# Builds the Debian package of the working tree with debhelper:
# build-deb/kiv_<version>-<revision>_<arch>.deb (and its .buildinfo and
# .changes), or in KIV_DEB_DIR when set. The source is copied there first,
# so that the build writes nothing beside this tree. tools/install-deps.sh installs what the
# build needs (debhelper, libsystemd-dev, ...). Prints the package's path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${KIV_DEB_DIR:-$top/build-deb}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src=$out/kiv-${version%-*}
rm -rf "$out"
mkdir -p "$src"
# Everything but the build directories and version control.
tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -
(cd "$src" && dpkg-buildpackage -us -uc -b -j"${JOBS:-$(nproc)}") >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log"; echo "make-deb: dpkg-buildpackage failed (log: $out/build.log)" >&2; exit 1; }
deb=$out/kiv_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
[[ -f $deb ]] || { echo "make-deb: $deb was not made" >&2; exit 1; }
echo "$deb"
