#!/bin/sh
# Demo of libvynhelper over a private bus: starts the bus daemon and the
# sample echo server, sends a message of 3000 parameters that travels in
# request parts, and shows the answer parts and the round trip.
#
#   examples/demo.sh BIN_DIR      (BIN_DIR holds vynmsg, and ubusd unless
#                                  UBUSD names the daemon; `make demo`)
set -eu

if [ $# -ne 1 ] || [ ! -x "${UBUSD:-$1/ubusd}" ] || [ ! -x "$1/vynmsg" ]; then
	echo "usage: [UBUSD=daemon] $0 BIN_DIR (a folder holding vynmsg, and ubusd unless UBUSD is set)" >&2
	exit 2
fi
BIN=$(cd "$1" && pwd)
UBUSD=${UBUSD:-$BIN/ubusd}
VYNMSG=$BIN/vynmsg
# A cross build runs the programs through $VYN_EMULATOR (unquoted: its words).
EMU=${VYN_EMULATOR:-}
OBJECTS=300
PARAMS=10

TMP=$(mktemp -d "${TMPDIR:-/tmp}/vyn-demo.XXXXXX")
SOCK=$TMP/ubus.sock
PIDS=""

# Stops what the demo started (by process id) and removes its folder.
cleanup() {
	for pid in $PIDS; do
		kill "$pid" 2>/dev/null || true
	done
	for pid in $PIDS; do
		wait "$pid" 2>/dev/null || true
	done
	rm -rf "$TMP"
}
trap cleanup EXIT
# A closed output (demo.sh | head) or a hang-up must not leave the daemons behind.
trap 'exit 130' INT TERM HUP PIPE

# Runs "$@" until it succeeds, at most 200 times 50 ms apart.
retry() {
	n=0
	until "$@" >/dev/null 2>&1; do
		n=$((n + 1))
		if [ "$n" -ge 200 ]; then
			return 1
		fi
		sleep 0.05
	done
}

echo "== bus daemon on $SOCK"
$EMU "$UBUSD" -s "$SOCK" >"$TMP/ubusd.log" 2>&1 &
PIDS="$!"
retry test -S "$SOCK" || { echo "ubusd did not start:" >&2; cat "$TMP/ubusd.log" >&2; exit 1; }

echo "== sample server: vynmsg serve demo.server"
$EMU "$VYNMSG" serve demo.server -s "$SOCK" --verbose 2>"$TMP/serve.log" &
PIDS="$PIDS $!"
echo '{ "kind": "message", "SubOper": 4 }' >"$TMP/probe.json"
retry $EMU "$VYNMSG" send demo.server status "$TMP/probe.json" -s "$SOCK" -t 2 ||
	{ echo "demo.server did not come up:" >&2; cat "$TMP/serve.log" >&2; exit 1; }
$EMU "$VYNMSG" send demo.server status "$TMP/probe.json" -s "$SOCK"

echo "== message of $OBJECTS objects x $PARAMS parameters"
awk -v objects="$OBJECTS" -v params="$PARAMS" 'BEGIN {
	printf "{ \"kind\": \"message\", \"MainOper\": 1, \"SubOper\": 4, \"Owner\": 4, \"ReservdFlag\": 1,\n  \"objects\": [\n"
	for (o = 1; o <= objects; o++) {
		printf "    { \"ObjName\": \"Device.Demo.%d.\", \"Sid\": %d, \"Oid\": %d, \"ObjOper\": 2, \"ObjFlag\": 0,\n      \"params\": [\n", o, o % 65536, o
		for (p = 1; p <= params; p++)
			printf "        { \"ParamName\": \"Param%d\", \"ParamId\": %d, \"ParamValue\": \"value-%d-%d\", \"ParamFlag\": %d }%s\n", p, p, o, p, p % 2, (p < params ? "," : "")
		printf "      ] }%s\n", (o < objects ? "," : "")
	}
	printf "  ] }\n"
}' >"$TMP/request.json"
$EMU "$VYNMSG" encode "$TMP/request.json" -o "$TMP/request.blob" 2>/dev/null
echo "request document: $(wc -c <"$TMP/request.json") bytes of JSON, $(wc -c <"$TMP/request.blob") bytes as one blob"

echo "== vynmsg send demo.server echo (request and answer travel in parts)"
$EMU "$VYNMSG" send demo.server echo "$TMP/request.json" -s "$SOCK" --dump-parts "$TMP/parts" >"$TMP/answer.json"
echo "the server received $(grep -c 'request part' "$TMP/serve.log") request parts:"
grep 'request part' "$TMP/serve.log" | sed -n '1p;$p' | sed 's/^/  /'
echo "answer parts written by --dump-parts:"
count=0
total=0
for part in "$TMP"/parts/part-*.blob; do
	size=$(wc -c <"$part")
	count=$((count + 1))
	total=$((total + size))
	printf '  %s  %6d bytes\n' "$(basename "$part")" "$size"
done
echo "$count answer parts, $total bytes"

echo "== answer (excerpt)"
head -n 8 "$TMP/answer.json"
echo "  ..."
tail -n 3 "$TMP/answer.json"
echo "objects: $(grep -c '"ObjName"' "$TMP/answer.json"), parameters: $(grep -c '"ParamName"' "$TMP/answer.json")"

echo "== round trip"
$EMU "$VYNMSG" encode "$TMP/answer.json" -o "$TMP/answer.blob" 2>/dev/null
if cmp -s "$TMP/request.blob" "$TMP/answer.blob"; then
	echo "the echoed message encodes to the same $(wc -c <"$TMP/answer.blob") bytes as the request"
else
	echo "the echoed message differs from the request" >&2
	exit 1
fi
