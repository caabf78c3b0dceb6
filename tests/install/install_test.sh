#!/bin/sh
# The installed tree as an outside project sees it. Installs the build into a
# staging folder through DESTDIR, checks that every file landed under it, then
# builds and runs a small C program against the staged tree twice: with the
# flags pkg-config gives and through CMake's find_package. Also runs the
# installed vynmsg and checks that the CMake package still works when the
# tree is installed to another prefix. VYN_UBUS_LIBRARY_PATH names the
# folders of a system libubox and libubus that programs need at run time.
#
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR PREFIX LIBDIR BINDIR MANDIR CC VECTORS_DIR
set -eu

BUILD=$1 SRC=$2 WORK=$3 PREFIX=$4 LIBDIR=$5 BINDIR=$6 MANDIR=$7 CC=$8 VECTORS=$9
CONSUMER=$SRC/tests/install/consumer
STAGE=$WORK/stage
ROOT=$STAGE$PREFIX
# GNUInstallDirs folders may be given relative to the prefix or absolute.
under_root() { case $1 in /*) echo "$STAGE$1" ;; *) echo "$ROOT/$1" ;; esac; }
LIB=$(under_root "$LIBDIR")
BIN=$(under_root "$BINDIR")
MAN=$(under_root "$MANDIR")
# Where the consumers find their libraries at run time.
libpath() { echo "$1${VYN_UBUS_LIBRARY_PATH:+:$VYN_UBUS_LIBRARY_PATH}"; }
# Target programs run through $VYN_EMULATOR in a cross build (unquoted: its words).
EMU=${VYN_EMULATOR:-}

fail() { echo "install_test: $*" >&2; exit 1; }
step() { echo "== $*"; }

rm -rf "$WORK"
mkdir -p "$WORK"

step "cmake --install with DESTDIR=$STAGE"
DESTDIR=$STAGE cmake --install "$BUILD" >"$WORK/install.log" 2>&1 ||
	{ cat "$WORK/install.log" >&2; fail "install failed"; }
[ -s "$BUILD/install_manifest.txt" ] || fail "no install manifest"
# The manifest names the files by their final paths (some CMake versions put
# DESTDIR in front): each one must be in the staging folder.
while IFS= read -r f; do
	f=${f#"$STAGE"}
	[ -e "$STAGE$f" ] || [ -L "$STAGE$f" ] || fail "not installed below DESTDIR: $f"
done <"$BUILD/install_manifest.txt"

for f in "$LIB/libvynhelper.so" "$LIB/libhelper.so" \
	"$ROOT/include/libvynhelper.h" "$ROOT/include/help_objlist.h" "$ROOT/include/help_log.h" \
	"$ROOT/include/vyn_export.h" "$ROOT/include/libhelper.h" \
	"$LIB/pkgconfig/libvynhelper.pc" \
	"$LIB/cmake/libvynhelper/libvynhelperConfig.cmake" \
	"$LIB/cmake/libvynhelper/libvynhelperConfigVersion.cmake" \
	"$BIN/vynmsg" "$MAN/man1/vynmsg.1"; do
	[ -e "$f" ] || fail "missing after install: ${f#"$STAGE"}"
done
soname=$(objdump -p "$LIB/libvynhelper.so" | awk '$1 == "SONAME" { print $2 }')
[ -e "$LIB/$soname" ] || fail "the library's soname $soname is not installed"

step "pkg-config"
export PKG_CONFIG_PATH="$LIB/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# The staged file names the final prefix; only paths below it move into the
# staging folder (those of a system libubox and libubus stay).
flags=$(pkg-config --define-variable=prefix="$ROOT" --cflags --libs libvynhelper) ||
	fail "pkg-config does not know libvynhelper"
echo "pkg-config --cflags --libs libvynhelper: $flags"
# shellcheck disable=SC2086 # the flags are words
"$CC" -std=gnu99 -Wall -Wextra -Werror -o "$WORK/consumer-pc" "$CONSUMER/consumer.c" $flags ||
	fail "the consumer does not build with the pkg-config flags"
out=$(LD_LIBRARY_PATH=$(libpath "$LIB") $EMU "$WORK/consumer-pc") || fail "the pkg-config consumer failed: $out"
[ "$out" = "consumer: ok" ] || fail "the pkg-config consumer said: $out"

# Configures, builds and runs the consumer against the CMake package under $1.
cmake_consumer() {
	dir=$WORK/cmake-$2
	cmake -S "$CONSUMER" -B "$dir" -DCMAKE_PREFIX_PATH="$1" -DCMAKE_C_COMPILER="$CC" \
		>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "find_package under $1 failed"; }
	cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "the CMake consumer does not build"; }
	out=$(LD_LIBRARY_PATH=$(libpath "$3") $EMU "$dir/consumer") || fail "the CMake consumer failed: $out"
	[ "$out" = "consumer: ok" ] || fail "the CMake consumer said: $out"
}

step "CMake find_package"
cmake_consumer "$ROOT" staged "$LIB"

step "installed vynmsg"
LD_LIBRARY_PATH=$(libpath "$LIB") $EMU "$BIN/vynmsg" encode "$VECTORS/msg-example.json" >"$WORK/example.blob" ||
	fail "the installed vynmsg cannot encode"
cmp "$WORK/example.blob" "$VECTORS/msg-example.blob" || fail "the installed vynmsg encodes other bytes"

step "CMake package installed to another prefix"
cmake --install "$BUILD" --prefix "$WORK/moved" >"$WORK/install-moved.log" 2>&1 ||
	{ cat "$WORK/install-moved.log" >&2; fail "install to another prefix failed"; }
case $LIBDIR in
/*) echo "(LIBDIR is absolute: the package cannot move; skipped)" ;;
*) cmake_consumer "$WORK/moved" moved "$WORK/moved/$LIBDIR" ;;
esac

rm -rf "$WORK"
echo "install_test: ok"
