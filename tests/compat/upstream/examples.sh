#!/bin/sh
# ubus's examples/server.c and tests/test-cplusplus.cpp, from the upstream
# archive, built unchanged against upstream's install and against the bundled
# layer; then the example server is driven by upstream's `ubus` command, once
# on upstream's daemon with the server built against upstream and once on the
# bundled daemon with the server built against the bundled layer. Every
# command must give the same output and exit status on both. (client.c needs
# libubox/ustream.h, which the bundled layer does not have: see the README.)
#
#   examples.sh UPSTREAM_WORK BUNDLED_PREFIX OUT_DIR
set -eu

upstream_work=$(cd "${1:?usage: examples.sh UPSTREAM_WORK BUNDLED_PREFIX OUT_DIR}" && pwd)
bundled_prefix=$(cd "${2:?usage: examples.sh UPSTREAM_WORK BUNDLED_PREFIX OUT_DIR}" && pwd)
out=${3:?usage: examples.sh UPSTREAM_WORK BUNDLED_PREFIX OUT_DIR}
upstream_prefix=$upstream_work/prefix
ubus_src=$upstream_work/ubus
cc=${CC:-cc}
cxx=${CXX:-c++}
cli=$upstream_prefix/bin/ubus

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

status=0
fail() { echo "FAIL $*"; status=1; }

prefix_of() { if [ "$1" = upstream ]; then echo "$upstream_prefix"; else echo "$bundled_prefix"; fi; }

for side in upstream bundled; do
  prefix=$(prefix_of $side)
  mkdir -p "$out/$side"
  # as ubus's own build compiles them: gnu99 for the examples, gnu++11 for the C++ test
  if ! "$cc" -std=gnu99 -Wall -Werror -Wno-unused-parameter -I"$prefix/include" \
      -o "$out/$side/server" "$ubus_src/examples/server.c" "$ubus_src/examples/count.c" \
      -L"$prefix/lib" -Wl,-rpath,"$prefix/lib" -lubus -lblobmsg_json -lubox -ljson-c \
      >"$out/$side/server.build.log" 2>&1; then
    fail "examples/server.c does not build against $side:"; cat "$out/$side/server.build.log"
  fi
  if ! "$cxx" -std=gnu++11 -Wall -Werror -Wno-unused-parameter -I"$prefix/include" \
      -o "$out/$side/test-cplusplus" "$ubus_src/tests/test-cplusplus.cpp" \
      -L"$prefix/lib" -Wl,-rpath,"$prefix/lib" -lubus -lubox >"$out/$side/cplusplus.build.log" 2>&1; then
    fail "tests/test-cplusplus.cpp does not build against $side:"; cat "$out/$side/cplusplus.build.log"
  elif ! "$out/$side/test-cplusplus"; then
    fail "tests/test-cplusplus.cpp built against $side exits $?"
  fi
done
[ $status = 0 ] || exit $status

# Object ids are the daemon's choice: shown as @ID / ID (also where the CLI
# repeats the id given to watch, as a signed number: that one goes first, or
# an id of 8 decimal digits would lose its digits to the hex rule and keep
# its sign).
ids() { sed -e 's/"id":-\{0,1\}[0-9]\{4,\}/"id":ID/g' -e 's/@[0-9a-f]\{8\}/@ID/g' -e 's/\b[0-9a-f]\{8\}\b/ID/g'; }

# Runs the CLI on side's socket: out, err and status into $out/$side/cmd.N.
n=0
ubus_cmd() { # side args...
  side=$1; shift
  LD_LIBRARY_PATH=$upstream_prefix/lib "$cli" -s "$out/$side/ubus.sock" -t 10 "$@" \
    >"$out/$side/cmd.$n.out" 2>"$out/$side/cmd.$n.err" && rc=0 || rc=$?
  echo "$rc" >"$out/$side/cmd.$n.rc"
}

# The commands, one a line: the CLI's arguments (JSON kept whole).
commands='list -v test
call test count {"to":3,"string":"0 1 2 "}
call test count {"to":40,"string":"wrong"}
call test count {"to":3}
call test hello {"id":1,"msg":"hi"}
call test watch {"id":OBJID}
call test watch {"id":1}
call test nosuch
call nosuch.object hello
-t 1 wait_for test'

for side in upstream bundled; do
  prefix=$(prefix_of $side)
  sock=$out/$side/ubus.sock
  LD_LIBRARY_PATH=$prefix/lib "$prefix/sbin/ubusd" -s "$sock" >"$out/$side/ubusd.log" 2>&1 &
  pids="$pids $!"
  # up to 10 s for the daemon to take connections (the socket file comes
  # before the daemon listens on it)
  i=0
  until LD_LIBRARY_PATH=$upstream_prefix/lib "$cli" -s "$sock" list >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 200 ] || break
    sleep 0.05
  done
  # wait_for from before the server starts: it must wait for the object
  LD_LIBRARY_PATH=$upstream_prefix/lib "$cli" -s "$sock" -t 10 wait_for test &
  waiter=$!
  sleep 0.2
  "$out/$side/server" -s "$sock" >"$out/$side/server.out" 2>"$out/$side/server.err" &
  pids="$pids $!"
  wait $waiter ||
    { fail "wait_for did not see the example server's object appear on the $side daemon"
      cat "$out/$side/server.err" 2>/dev/null; continue; }

  # the example object's own id, for watch (the server subscribes to itself)
  objid=$(LD_LIBRARY_PATH=$upstream_prefix/lib "$cli" -s "$sock" list -v test | sed -n "s/^'test' @//p")
  # as a signed 32-bit number, so that the CLI sends an int32 whatever the id
  objid=$(( $(printf '%d' "0x$objid") ))
  [ "$objid" -lt 2147483648 ] || objid=$((objid - 4294967296))
  n=0
  echo "$commands" | while IFS= read -r line; do
    line=$(printf '%s' "$line" | sed "s/OBJID/$objid/")
    set -f
    # split on blanks outside the JSON argument
    json=$(printf '%s' "$line" | sed -n 's/^[^{]*\({.*}\)$/\1/p')
    words=$(printf '%s' "$line" | sed 's/{.*}$//')
    if [ -n "$json" ]; then ubus_cmd $side $words "$json"; else ubus_cmd $side $words; fi
    set +f
    n=$((n + 1))
  done
done
[ $status = 0 ] || exit $status

n=0
echo "$commands" | { while IFS= read -r line; do
  for part in out err rc; do
    ids <"$out/upstream/cmd.$n.$part" >"$out/upstream/cmd.$n.$part.cmp"
    ids <"$out/bundled/cmd.$n.$part" >"$out/bundled/cmd.$n.$part.cmp"
    if ! cmp -s "$out/upstream/cmd.$n.$part.cmp" "$out/bundled/cmd.$n.$part.cmp"; then
      echo "FAIL ubus $line: $part differs (upstream first)"
      diff "$out/upstream/cmd.$n.$part.cmp" "$out/bundled/cmd.$n.$part.cmp" | head -n 20 || true
      echo 1 >"$out/failed"
    fi
  done
  n=$((n + 1))
done; }
[ -f "$out/failed" ] && status=1

# The answers the example gives by design, so that two equal failures fail too.
grep -q '"rc": 0' "$out/bundled/cmd.1.out" || fail "count with the right string did not answer rc 0"
grep -q '"message": "test received a message: hi"' "$out/bundled/cmd.4.out" ||
  fail "hello did not answer its deferred message"
# watch of its own object is refused by either daemon; of object 1, not found
grep -q 'Watching object ........: Invalid argument' "$out/bundled/server.err" ||
  fail "watch did not reach the daemon with the server's own object"
for side in upstream bundled; do
  ids <"$out/$side/server.err" >"$out/$side/server.err.cmp"
done
cmp -s "$out/upstream/server.err.cmp" "$out/bundled/server.err.cmp" ||
  { fail "the server's own messages differ (upstream first)"; diff "$out/upstream/server.err.cmp" "$out/bundled/server.err.cmp" || true; }

total=$(echo "$commands" | wc -l)
[ $status = 0 ] && echo "ubus examples: server.c and test-cplusplus.cpp build against both; $total ubus commands give upstream's answers on the bundled daemon"
exit $status
