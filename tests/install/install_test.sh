#!/bin/sh
# The installed tree as an outside project sees it. Installs the build into a
# staging folder through DESTDIR (a place other than its prefix), checks that
# every file landed under it, that the bundled libraries come into their own
# folder and its headers, ubusd and ubus only with the component ubus, that the
# installed files carry run paths relative to themselves. Then, with no
# LD_LIBRARY_PATH, builds and runs a small C program against the staged tree
# twice (with the flags pkg-config gives and through CMake's find_package),
# runs the installed vynmsg, and sends a message through the installed ubusd
# and `vynmsg serve` from the consumer, which the installed `ubus` then
# lists. Last, the CMake package must still work when the tree is installed
# to another prefix.
#
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR PREFIX LIBDIR BINDIR MANDIR CC VECTORS_DIR
# Environment: VYN_BUNDLED_DIR, the bundled layer's folder (empty with a
# system's libubus); VYN_UBUSD, the system's daemon in that case, and
# VYN_UBUS_LIBRARY_PATH, the folders of the system's libraries that daemon
# needs (the installed programs find them by themselves).
set -eu

BUILD=$1 SRC=$2 WORK=$3 PREFIX=$4 LIBDIR=$5 BINDIR=$6 MANDIR=$7 CC=$8 VECTORS=$9
BUNDLED=${VYN_BUNDLED_DIR:-}
CONSUMER=$SRC/tests/install/consumer
STAGE=$WORK/stage
ROOT=$STAGE$PREFIX
# GNUInstallDirs folders may be given relative to the prefix or absolute.
under_root() { case $1 in /*) echo "$STAGE$1" ;; *) echo "$ROOT/$1" ;; esac; }
LIB=$(under_root "$LIBDIR")
BIN=$(under_root "$BINDIR")
MAN=$(under_root "$MANDIR")
# Every program below runs on the run paths alone.
unset LD_LIBRARY_PATH
# Target programs run through $VYN_EMULATOR in a cross build (unquoted: its words).
EMU=${VYN_EMULATOR:-}

NAME=install_test
. "$SRC/tests/install/steps.sh"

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
# Of the bundled layer, only the libraries (which the library and vynmsg
# need to run) without asking for the rest, and those in their own folder.
if grep -E '/ubusd$|/ubus$|/libubox/|/libubus\.h$|/ubusmsg\.h$|/ubus_common\.h$' "$BUILD/install_manifest.txt"; then
	fail "a plain install put the bundled layer's headers or programs (above) in the tree"
fi
if [ -n "$BUNDLED" ]; then
	BROOT=$(under_root "$BUNDLED")
	for f in libubox.so libubus.so libblobmsg_json.so; do
		[ -e "$BROOT/lib/$f" ] || fail "a plain install left out the bundled ${BROOT#"$STAGE"}/lib/$f"
	done
elif grep -E '/(libubox|libubus|libblobmsg_json)[^/]*$' "$BUILD/install_manifest.txt"; then
	fail "an install against a system's libubus put bundled libraries (above) in the tree"
fi

if [ -n "$BUNDLED" ]; then
	step "cmake --install --component ubus with DESTDIR=$STAGE"
	DESTDIR=$STAGE cmake --install "$BUILD" --component ubus >>"$WORK/install.log" 2>&1 ||
		{ cat "$WORK/install.log" >&2; fail "install of the component ubus failed"; }
	for f in lib/libubox.so lib/libubus.so lib/libblobmsg_json.so sbin/ubusd bin/ubus include/libubus.h \
		include/libubox/blobmsg.h; do
		[ -e "$BROOT/$f" ] || fail "missing after install of the component ubus: ${BROOT#"$STAGE"}/$f"
	done
	for f in "$LIB/libubox.so" "$LIB/libubus.so" "$ROOT/include/libubus.h" "$ROOT/include/libubox" \
		"$ROOT/sbin/ubusd" "$BIN/ubus"; do
		[ ! -e "$f" ] || fail "the bundled layer shadows a system package: ${f#"$STAGE"}"
	done
fi

step "run paths"
# Relative to each file's own place; a system prefix's folders may follow.
check_runpath() {
	rp=$(objdump -p "$1" | awk '$1 == "RUNPATH" || $1 == "RPATH" { print $2 }')
	case $rp in
	'$ORIGIN'*) echo "${1#"$STAGE"}: $rp" ;;
	*) fail "${1#"$STAGE"} has the run path '$rp', not one relative to \$ORIGIN" ;;
	esac
}
for f in "$LIB/libvynhelper.so" "$LIB/libhelper.so" "$BIN/vynmsg"; do check_runpath "$f"; done
if [ -n "$BUNDLED" ]; then
	for f in "$BROOT/lib/libubus.so" "$BROOT/lib/libblobmsg_json.so" "$BROOT/sbin/ubusd" "$BROOT/bin/ubus"; do
		check_runpath "$f"
	done
fi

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
# The file finds its prefix from its own place, so the staged tree works as
# it lies; its flags carry the run paths the consumer needs (the prefix's
# folder outside the loader's own, the bundled or the system's libubus).
flags=$(pkg-config --cflags --libs libvynhelper) || fail "pkg-config does not know libvynhelper"
echo "pkg-config --cflags --libs libvynhelper: $flags"
# shellcheck disable=SC2086 # the flags are words
"$CC" -std=gnu99 -Wall -Wextra -Werror -o "$WORK/consumer-pc" "$CONSUMER/consumer.c" $flags ||
	fail "the consumer does not build with the pkg-config flags"
out=$($EMU "$WORK/consumer-pc") || fail "the pkg-config consumer failed: $out"
[ "$out" = "consumer: ok" ] || fail "the pkg-config consumer said: $out"

# Configures, builds and runs the consumer against the CMake package under
# $1. A prefix searched before it holds another lib/libhelper.so (not even a
# library): the package takes only its own tree's.
mkdir -p "$WORK/decoy/lib"
echo "not the tree's libhelper" >"$WORK/decoy/lib/libhelper.so"
cmake_consumer() {
	dir=$WORK/cmake-$2
	cmake -S "$CONSUMER" -B "$dir" -DCMAKE_PREFIX_PATH="$WORK/decoy;$1" -DCMAKE_C_COMPILER="$CC" \
		>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "find_package under $1 failed"; }
	cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "the CMake consumer does not build"; }
	out=$($EMU "$dir/consumer") || fail "the CMake consumer failed: $out"
	[ "$out" = "consumer: ok" ] || fail "the CMake consumer said: $out"
}

step "CMake find_package"
cmake_consumer "$ROOT" staged

step "installed vynmsg"
$EMU "$BIN/vynmsg" encode "$VECTORS/msg-example.json" >"$WORK/example.blob" ||
	fail "the installed vynmsg cannot encode"
cmp "$WORK/example.blob" "$VECTORS/msg-example.blob" || fail "the installed vynmsg encodes other bytes"

step "a send through the installed daemon and vynmsg serve"
SOCK=$WORK/bus.sock
if [ -n "$BUNDLED" ]; then
	$EMU "$BROOT/sbin/ubusd" -s "$SOCK" &
else
	LD_LIBRARY_PATH=$VYN_UBUS_LIBRARY_PATH "$VYN_UBUSD" -s "$SOCK" &
fi
DAEMON_PID=$!
wait_socket "$SOCK" "the daemon"
$EMU "$BIN/vynmsg" serve install.echo -s "$SOCK" 2>"$WORK/serve.log" &
SERVER_PID=$!
wait_line "$WORK/serve.log" "serving install.echo" "vynmsg serve"
out=$(LIBVYNHELPER_SOCKET=$SOCK $EMU "$WORK/consumer-pc" install.echo) || fail "the send failed: $out"
[ "$out" = "consumer: ok" ] || fail "the sending consumer said: $out"
if [ -n "$BUNDLED" ]; then
	out=$($EMU "$BROOT/bin/ubus" -s "$SOCK" list) || fail "the installed ubus cannot list: $out"
	[ "$out" = "install.echo" ] || fail "the installed ubus lists: $out"
fi
stop_bus

step "CMake package installed to another prefix"
cmake --install "$BUILD" --prefix "$WORK/moved" >"$WORK/install-moved.log" 2>&1 ||
	{ cat "$WORK/install-moved.log" >&2; fail "install to another prefix failed"; }
if [ -n "$BUNDLED" ]; then
	cmake --install "$BUILD" --prefix "$WORK/moved" --component ubus >>"$WORK/install-moved.log" 2>&1 ||
		{ cat "$WORK/install-moved.log" >&2; fail "install of the component ubus to another prefix failed"; }
fi
case $LIBDIR in
/*) echo "(LIBDIR is absolute: the package cannot move; skipped)" ;;
*) cmake_consumer "$WORK/moved" moved ;;
esac

rm -rf "$WORK"
echo "install_test: ok"
