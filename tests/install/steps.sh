# Shared by the install tests (sourced): messages, a bus daemon and a server
# started in the background and stopped on exit, bounded waits for them.
# NAME is the sourcing script's name for its messages.

fail() { echo "$NAME: $*" >&2; exit 1; }
step() { echo "== $*"; }

DAEMON_PID="" SERVER_PID=""
stop_bus() {
	for pid in $SERVER_PID $DAEMON_PID; do kill "$pid" 2>/dev/null || :; done
	for pid in $SERVER_PID $DAEMON_PID; do wait "$pid" 2>/dev/null || :; done
	DAEMON_PID="" SERVER_PID=""
}
trap stop_bus EXIT

# wait_socket PATH WHAT / wait_line FILE TEXT WHAT: up to 10 s for the socket
# PATH, or for TEXT in FILE (shown when it does not come).
wait_socket() {
	i=0
	until [ -S "$1" ]; do
		i=$((i + 1))
		[ $i -le 200 ] || fail "$2 did not make its socket"
		sleep 0.05
	done
}
wait_line() {
	i=0
	until grep -q "$2" "$1" 2>/dev/null; do
		i=$((i + 1))
		[ $i -le 200 ] || { cat "$1" >&2; fail "$3 did not start"; }
		sleep 0.05
	done
}
