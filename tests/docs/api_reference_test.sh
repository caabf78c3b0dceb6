#!/bin/sh
# Generates the API reference into a folder of its own and fails on any
# message from Doxygen: each one is a fault in what readers get (broken
# markup, a reference to nothing, a header Doxygen cannot read).
#
#   api_reference_test.sh DOXYGEN DOXYFILE WORK_DIR
set -eu
DOXYGEN=$1 DOXYFILE=$2 WORK=$3

rm -rf "$WORK"
mkdir -p "$WORK"
# Settings read later win: the same configuration, another output folder.
if ! { cat "$DOXYFILE"; echo "OUTPUT_DIRECTORY = $WORK"; } |
	"$DOXYGEN" - >"$WORK/out.log" 2>"$WORK/warnings.log"; then
	cat "$WORK/out.log" "$WORK/warnings.log" >&2
	echo "api_reference_test: doxygen failed" >&2
	exit 1
fi
if [ -s "$WORK/warnings.log" ]; then
	cat "$WORK/warnings.log" >&2
	echo "api_reference_test: doxygen reported the problems above" >&2
	exit 1
fi
for page in index.html libvynhelper_8h.html help__objlist_8h.html help__log_8h.html; do
	[ -s "$WORK/html/$page" ] || { echo "api_reference_test: no $page" >&2; exit 1; }
done
# Every function the main header exports has its entry in the reference.
missing=$(sed -n 's/^VYN_EXPORT[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' \
	"$(dirname "$0")/../../include/libvynhelper.h" | while read -r fn; do
	grep -q ">$fn</a>" "$WORK/html/libvynhelper_8h.html" || echo "$fn"
done)
[ -z "$missing" ] || { echo "api_reference_test: not in the reference: $missing" >&2; exit 1; }
rm -rf "$WORK"
echo "api_reference_test: ok"
