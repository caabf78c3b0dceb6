#!/bin/sh
# The manual page of vynmsg: groff reads it without a warning, and it has a
# section for every command and mentions every long option that the tool's
# own help lists.
#
#   manpage_test.sh VYNMSG MANPAGE
set -eu
VYNMSG=$1 MAN=$2
# A cross build runs the tool through $VYN_EMULATOR (unquoted: its words).
EMU=${VYN_EMULATOR:-}
fail() { echo "manpage_test: $*" >&2; exit 1; }

warnings=$(groff -man -Tutf8 -ww -z "$MAN" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"

commands=$($EMU "$VYNMSG" --help | awk '/^Commands:/ { on = 1; next }
	on && /^  [a-z]/ { print $1 } on && /^  -/ { on = 0 }')
[ -n "$commands" ] || fail "no commands in 'vynmsg --help'"
for cmd in $commands; do
	grep -qx "\.SS $cmd" "$MAN" || fail "no section .SS $cmd for the command $cmd"
	for opt in $($EMU "$VYNMSG" "$cmd" --help | grep '^  -' | grep -o -- '--[a-z][a-z-]*' | sort -u); do
		[ "$opt" = --help ] && continue
		escaped=$(printf '%s' "$opt" | sed 's/-/\\-/g')
		grep -qF -- "$escaped" "$MAN" || fail "the option $opt of $cmd is not in the page"
	done
done
echo "manpage_test: ok ($(echo $commands))"
