#!/bin/sh
# Builds upstream libubox and ubus from their source archives into a private
# prefix, for the suites that run against the real libraries.
#
#   cmake/upstream.sh SRC_DIR WORK_DIR
#
# SRC_DIR holds libubox-*.tar.gz and ubus-*.tar.gz. Everything is unpacked and
# built below WORK_DIR; the install lands in WORK_DIR/prefix (include/, lib/,
# sbin/ubusd, bin/ubus). A second run with the same archives reuses the
# install. Exits 3, after one line on standard error, when the archives are
# absent, so that callers can tell "skipped" from "failed".
set -eu

src=${1:?usage: upstream.sh SRC_DIR WORK_DIR}
work=${2:?usage: upstream.sh SRC_DIR WORK_DIR}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

ubox_tar=$(ls "$src"/libubox-*.tar.gz 2>/dev/null | head -n 1 || true)
ubus_tar=$(ls "$src"/ubus-*.tar.gz 2>/dev/null | head -n 1 || true)
if [ -z "$ubox_tar" ] || [ -z "$ubus_tar" ]; then
  echo "upstream libubox/ubus archives not found in $src" >&2
  exit 3
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix
stamp=$work/.stamp
want="$(basename "$ubox_tar") $(basename "$ubus_tar")"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$prefix/sbin/ubusd" ]; then
  exit 0
fi

rm -rf "$work/libubox" "$work/ubus" "$prefix" "$stamp"
tar xzf "$ubox_tar" -C "$work"
tar xzf "$ubus_tar" -C "$work"

. "$(dirname "$0")/logged_run.sh"
logged_run_init "$work/build.log" "upstream build failed"

run cmake -S "$work/libubox" -B "$work/libubox/b" -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF \
  -DUNIT_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib
run cmake --build "$work/libubox/b" -j "$jobs"
run cmake --install "$work/libubox/b"
run cmake -S "$work/ubus" -B "$work/ubus/b" -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_C_FLAGS="-I$prefix/include" \
  -DCMAKE_EXE_LINKER_FLAGS="-L$prefix/lib -Wl,-rpath,$prefix/lib" \
  -DCMAKE_SHARED_LINKER_FLAGS="-L$prefix/lib -Wl,-rpath,$prefix/lib"
run cmake --build "$work/ubus/b" -j "$jobs"
run cmake --install "$work/ubus/b"
echo "$want" > "$stamp"
