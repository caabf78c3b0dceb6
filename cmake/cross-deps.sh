#!/bin/sh
# Builds what the cross build needs for the target and Debian has no package
# of: json-c (from Debian's own source package) and GoogleTest (from the
# googletest package's source), installed into WORK_DIR/root/usr. WORK_DIR/root
# is the target's root folder as the emulator sees it (qemu -L): /lib (and
# /lib64 on a 64-bit target) is the cross toolchain's C library
# (/usr/TRIPLET/lib*), /usr/lib has json-c as a device's package would put it.
#
#   cmake/cross-deps.sh TRIPLET WORK_DIR
#
# Run as root, it first installs the Debian packages it needs (the cross
# compilers, qemu-user, googletest, dpkg-dev) and, when `apt-get source`
# finds no json-c, adds deb-src entries for the Debian archives already
# configured. A second run with the same versions (json-c's as the build
# machine's libjson-c5 has it) reuses the install.
set -eu

triplet=${1:?usage: cross-deps.sh TRIPLET WORK_DIR}
work=${2:?usage: cross-deps.sh TRIPLET WORK_DIR}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
here=$(cd "$(dirname "$0")" && pwd)

packages="g++-$triplet qemu-user googletest dpkg-dev cmake make"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Missing Debian packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  echo "Installing:$missing"
  (apt-get install -y --no-install-recommends $missing ||
   (apt-get update && apt-get install -y --no-install-recommends $missing)) >/dev/null
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
prefix=$root/usr
stamp=$work/.stamp
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
want="$triplet json-c $(dpkg-query -W -f='${source:Version}' libjson-c5 2>/dev/null || echo any) googletest $gtest_version"
# The C library's folders as the target has them: /lib, and /lib64 where a
# 64-bit target's loader is (/lib64/ld64.so.1 on PowerPC64).
link_libc() {
  for dir in "/usr/$triplet"/lib*; do
    if [ -d "$dir" ]; then ln -sfn "$dir" "$root/$(basename "$dir")"; fi
  done
}
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  link_libc
  exit 0
fi
rm -rf "$work/src" "$work/b" "$root" "$stamp"
mkdir -p "$work/src" "$prefix"
link_libc

. "$here/logged_run.sh"
logged_run_init "$work/build.log" "cross dependencies: failed"

# json-c's source package, from the suite this machine runs.
if ! (cd "$work/src" && apt-get source --download-only json-c) >>"$log" 2>&1; then
  if [ "$(id -u)" != 0 ]; then
    echo "apt-get source json-c failed and adding a deb-src entry needs root (log: $log)" >&2
    exit 1
  fi
  # Sources from the same Debian archives as the configured binary entries.
  rm -f "$work"/debian-src.*
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$work/debian-src.sources"
  fi
  if [ -e /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$work/debian-src.list"
  fi
  cp "$work"/debian-src.* /etc/apt/sources.list.d/ 2>/dev/null ||
    { echo "no Debian archive configured to take json-c's source from" >&2; exit 1; }
  run apt-get update
  (cd "$work/src" && run apt-get source --download-only json-c)
fi
orig=$(ls "$work"/src/json-c_*.orig.tar.* | head -n 1)
mkdir -p "$work/src/json-c"
run tar xf "$orig" -C "$work/src/json-c" --strip-components=1

toolchain="-DCMAKE_TOOLCHAIN_FILE=$here/cross-toolchain.cmake -DVYN_CROSS=$triplet -DVYN_CROSS_ROOT=$root"
run cmake -S "$work/src/json-c" -B "$work/b/json-c" $toolchain -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_TESTING=OFF \
  -DBUILD_STATIC_LIBS=OFF -DDISABLE_WERROR=ON
run cmake --build "$work/b/json-c" -j "$jobs"
run cmake --install "$work/b/json-c"
run cmake -S /usr/src/googletest -B "$work/b/googletest" $toolchain -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_GMOCK=OFF
run cmake --build "$work/b/googletest" -j "$jobs"
run cmake --install "$work/b/googletest"
echo "$want" > "$stamp"
