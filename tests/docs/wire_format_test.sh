#!/bin/sh
# Every hex line of docs/wire-format.md against the golden vector it quotes:
# a line "== NAME.blob (N bytes)" in a code block names the file and its size,
# and each following line "OFFSET  xx xx ...  meaning" must show the file's
# bytes at that offset. Keeps the page true when the vectors or the page
# change.
#
#   wire_format_test.sh VECTORS_DIR PAGE
set -eu
VECTORS=$1 PAGE=$2

awk -v dir="$VECTORS" '
function fail(msg) { printf "wire_format_test: %s:%d: %s\n", FILENAME, FNR, msg > "/dev/stderr"; bad = 1 }
function load(name,    cmd, line, n, i, f) {
	delete byte
	size = 0
	cmd = "od -An -v -tx1 \"" dir "/" name "\" 2>/dev/null"
	while ((cmd | getline line) > 0) {
		n = split(line, f, " ")
		for (i = 1; i <= n; i++)
			byte[size++] = f[i]
	}
	close(cmd)
	return size
}
/^```/ { inblock = !inblock; file = ""; next }
!inblock { next }
/^== / {
	file = $2
	want = $3; sub(/^\(/, "", want)
	if (load(file) == 0)
		fail("no vector " file)
	else if (size != want)
		fail(file " has " size " bytes, the page says " want)
	files++
	next
}
/^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]  [0-9a-f][0-9a-f]/ {
	if (file == "") { fail("hex line without a \"== FILE\" line above it"); next }
	off = 0
	for (i = 1; i <= 4; i++)
		off = off * 16 + index("0123456789abcdef", substr($0, i, 1)) - 1
	rest = substr($0, 7)
	match(rest, /^([0-9a-f][0-9a-f] )*[0-9a-f][0-9a-f]/)
	n = split(substr(rest, 1, RLENGTH), got, " ")
	for (i = 1; i <= n; i++)
		if (!((off + i - 1) in byte) || byte[off + i - 1] != got[i]) {
			fail(sprintf("%s at 0x%04x: the page says %s, the file has %s", file, off + i - 1,
				got[i], ((off + i - 1) in byte) ? byte[off + i - 1] : "nothing"))
			break
		}
	lines++
}
END {
	if (files == 0 || lines == 0) { print "wire_format_test: no examples found" > "/dev/stderr"; exit 1 }
	if (bad) exit 1
	printf "wire_format_test: ok (%d hex lines from %d examples)\n", lines, files
}' "$PAGE"
