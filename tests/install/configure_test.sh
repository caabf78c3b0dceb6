#!/bin/sh
# Configurations that must fail loudly or must work without a bus daemon:
# an unknown VYN_UBUS is an error; VYN_UBUS=system against a prefix with
# headers and libraries but no sbin/ubusd (a cross SDK or sysroot) configures
# when nothing built runs the daemon (tests off), and names the missing
# daemon when the tests are on. The prefix is made of the bundled layer's
# headers and the build's libraries.
#
#   configure_test.sh SOURCE_DIR BUILD_LIB_DIR WORK_DIR
set -eu

SRC=$1 LIBS=$2 WORK=$3
fail() { echo "configure_test: $*" >&2; exit 1; }

rm -rf "$WORK"
mkdir -p "$WORK/sdk/include/libubox" "$WORK/sdk/lib"
cp "$SRC"/compat/libubox/*.h "$WORK/sdk/include/libubox/"
cp "$SRC/compat/libubus/libubus.h" "$SRC/compat/libubus/ubusmsg.h" "$SRC/compat/libubus/ubus_common.h" \
	"$WORK/sdk/include/"
for l in ubox blobmsg_json ubus; do cp "$LIBS/lib$l.so" "$WORK/sdk/lib/"; done

# configure NAME EXPECTED(0|1) ARGS...: the output in $WORK/NAME.log.
configure() {
	name=$1 want=$2
	shift 2
	rc=0
	cmake -S "$SRC" -B "$WORK/$name" -DVYN_BUILD_BENCH=OFF "$@" >"$WORK/$name.log" 2>&1 || rc=1
	[ "$rc" = "$want" ] || { cat "$WORK/$name.log" >&2; fail "$name: configure exit $rc, expected $want"; }
}

configure bogus 1 -DVYN_UBUS=bogus -DVYN_BUILD_TESTS=OFF
grep -q "VYN_UBUS is 'bogus': it must be auto, system or bundled" "$WORK/bogus.log" ||
	fail "bogus: the error does not name the value"

configure sdk 0 -DVYN_UBUS=system -DVYN_BUILD_TESTS=OFF -DCMAKE_PREFIX_PATH="$WORK/sdk"
grep -q "Using the system's libubox and libubus: $WORK/sdk/lib/libubus.so" "$WORK/sdk.log" ||
	{ cat "$WORK/sdk.log" >&2; fail "sdk: not configured against the prefix"; }

if command -v ubusd >/dev/null 2>&1; then
	echo "(a ubusd is on PATH: the missing-daemon case cannot be made here; skipped)"
else
	configure sdk-tests 1 -DVYN_UBUS=system -DVYN_BUILD_TESTS=ON -DCMAKE_PREFIX_PATH="$WORK/sdk"
	# CMake wraps the message where the paths make it long: read it as one line
	tr -s '\n ' '  ' <"$WORK/sdk-tests.log" | grep -q "daemon (for the tests): VYN_SYS_UBUSD-NOTFOUND" ||
		fail "sdk-tests: the error does not name the missing daemon"
fi

rm -rf "$WORK"
echo "configure_test: ok"
