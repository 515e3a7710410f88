#!/usr/bin/env bash
# Builds the Debian package the Debian way (debian/, debhelper 13, dpkg-buildpackage)
# and checks it with lintian. Installs what it needs with apt-get first.
#   scripts/package.sh   ->  build/package/vexlin_<version>_<arch>.deb and
#                            build/package/nbdkit-plugin-vexlin_<version>_<arch>.deb
# The version is CMake's (project(vexlin VERSION ...) in CMakeLists.txt): debian/changelog
# is written from it here, in a copy of the source under build/package/src, so the work
# tree stays clean and there is one place that says the version. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --package

version=$(sed -n 's/^project(vexlin VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
if [[ -z $version ]]; then
  echo "package.sh: no version in CMakeLists.txt's project(vexlin VERSION ...)" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
out=build/package
src=$out/src/vexlin-$version

rm -rf "$out"
mkdir -p "$src"
# The source as it is in the work tree (uncommitted changes included), without builds.
tar -c --exclude=./build --exclude='./build-*' --exclude=./.git \
  --exclude=./compile_commands.json . | tar -x -C "$src"

# The changelog entry, dated by the last commit when there is one (reproducible).
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
revision=$(git rev-parse --short HEAD 2>/dev/null || echo "no git")
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
cat >"$src/debian/changelog" <<CHANGELOG
vexlin ($version) unstable; urgency=medium

  * vexlin $version, from source revision $revision.

 -- $maintainer  $date
CHANGELOG

(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b)

# The agent and its client, and the nbdkit plugin in a package of its own, so that
# nbdkit comes only where the plugin is wanted.
for name in vexlin nbdkit-plugin-vexlin; do
  deb=$out/${name}_${version}_${arch}.deb
  mv "$out/src/${name}_${version}_${arch}.deb" "$deb"
  echo "package.sh: built $deb" >&2
  # Errors fail the build; warnings are printed.
  lintian --fail-on error --display-info "$deb"
  echo "package.sh: lintian found no errors in $deb" >&2
done
