#!/bin/sh
# The README's install lines as a newcomer types them: `make install` with a
# prefix (in a build folder of the test's own, with its tests and benchmarks
# off), the component ubus for the bundled headers and programs, the
# README's C example built with the README's pkg-config line exactly as
# written, and the installed `vynmsg`, `ubusd` and the program started with
# no LD_LIBRARY_PATH. Then the same tree installed with
# `cmake --install --prefix` into another folder, the first one removed:
# the program built there must start as well.
#
#   tour_test.sh SOURCE_DIR WORK_DIR APP_SOURCE VECTORS_DIR [CMAKE_ARG...]
# APP_SOURCE is the README's C example as the build extracted it; the CMake
# arguments choose the libubox/libubus the build used. Environment:
# VYN_UBUSD, the system's daemon when the build uses a system libubus (else
# the installed bundled one runs), with VYN_UBUS_LIBRARY_PATH for it.
set -eu

SRC=$1 WORK=$2 APP=$3 VECTORS=$4
shift 4
unset LD_LIBRARY_PATH
# Not the jobserver of a make that runs ctest: this make is a new one.
unset MAKEFLAGS MFLAGS MAKELEVEL

NAME=tour_test
. "$SRC/tests/install/steps.sh"

rm -rf "$WORK"
mkdir -p "$WORK"
BUILD=$WORK/build

# run_tree PREFIX NAME: the installed vynmsg and daemon, and the README's
# program built with the README's line against PREFIX's .pc.
run_tree() {
	P=$1
	step "$2: the installed vynmsg"
	"$P/bin/vynmsg" encode "$VECTORS/msg-example.json" >"$WORK/example.blob" ||
		fail "$2: the installed vynmsg does not run"
	cmp "$WORK/example.blob" "$VECTORS/msg-example.blob" || fail "$2: the installed vynmsg encodes other bytes"

	step "$2: cc -o app app.c \$(pkg-config --cflags --libs libvynhelper)"
	grep -q '^prefix=${pcfiledir}/' "$P/lib/pkgconfig/libvynhelper.pc" ||
		fail "$2: the .pc does not find its prefix from its own place"
	export PKG_CONFIG_PATH="$P/lib/pkgconfig"
	rm -f app
	cc -o app app.c $(pkg-config --cflags --libs libvynhelper) || fail "$2: the README's line does not build"

	step "$2: ./app against the installed daemon and vynmsg serve"
	SOCK=$WORK/bus.sock
	rm -f "$SOCK"
	if [ -n "${VYN_UBUSD:-}" ]; then
		LD_LIBRARY_PATH=${VYN_UBUS_LIBRARY_PATH:-} "$VYN_UBUSD" -s "$SOCK" &
	else
		"$P/lib/libvynhelper/ubus/sbin/ubusd" -s "$SOCK" &
	fi
	DAEMON_PID=$!
	wait_socket "$SOCK" "the daemon"
	"$P/bin/vynmsg" serve my.server -s "$SOCK" 2>"$WORK/serve.log" &
	SERVER_PID=$!
	wait_line "$WORK/serve.log" "serving my.server" "vynmsg serve"
	out=$(LIBVYNHELPER_SOCKET=$SOCK ./app) || fail "$2: ./app failed: $out"
	expected=$(printf 'Device.A.\n  Enable = 1\n  Name = lan')
	[ "$out" = "$expected" ] || fail "$2: ./app printed: $out"
	stop_bus
}

cd "$WORK"
cp "$APP" app.c
PREFIX=$WORK/vyn
step "make install CMAKE_ARGS=-DCMAKE_INSTALL_PREFIX=$PREFIX"
make -C "$SRC" install BUILD="$BUILD" JOBS=4 \
	CMAKE_ARGS="-DCMAKE_INSTALL_PREFIX=$PREFIX -DVYN_BUILD_TESTS=OFF -DVYN_BUILD_BENCH=OFF $*" \
	>"$WORK/make-install.log" 2>&1 || { tail -40 "$WORK/make-install.log" >&2; fail "make install failed"; }
[ -e "$PREFIX/include/libubus.h" ] && fail "the bundled headers left their private folder"
if [ -z "${VYN_UBUSD:-}" ]; then
	for f in libubox.so libubus.so libblobmsg_json.so; do
		[ -e "$PREFIX/lib/libvynhelper/ubus/lib/$f" ] || fail "make install left out the bundled $f"
	done
	[ -e "$PREFIX/lib/libvynhelper/ubus/sbin/ubusd" ] && fail "make install put ubusd in without the component"
	step "cmake --install build --component ubus"
	cmake --install "$BUILD" --component ubus >>"$WORK/make-install.log" 2>&1 ||
		fail "the install of the component ubus failed"
fi
run_tree "$PREFIX" "make install"

MOVED=$WORK/elsewhere
step "cmake --install build --prefix $MOVED"
cmake --install "$BUILD" --prefix "$MOVED" >"$WORK/install-moved.log" 2>&1 ||
	{ cat "$WORK/install-moved.log" >&2; fail "the install to another prefix failed"; }
if [ -z "${VYN_UBUSD:-}" ]; then
	cmake --install "$BUILD" --prefix "$MOVED" --component ubus >>"$WORK/install-moved.log" 2>&1 ||
		fail "the install of the component ubus to another prefix failed"
fi
rm -rf "$PREFIX"
if grep -r -l "$PREFIX" "$MOVED/lib/pkgconfig" "$MOVED/lib/cmake"; then
	fail "files of the moved tree (above) name the first prefix"
fi
run_tree "$MOVED" "cmake --install --prefix"

cd /
rm -rf "$WORK"
echo "tour_test: ok"
