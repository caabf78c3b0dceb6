#!/bin/sh
# Builds libubox's own test programs (tests/test-*.c of the upstream archive)
# twice, against upstream's libubox and against the bundled one, runs both on
# the same inputs and requires the same standard output, standard error and
# exit status.
#
#   programs.sh UPSTREAM_WORK BUNDLED_PREFIX OUT_DIR
#
# UPSTREAM_WORK is what cmake/upstream.sh made: the unpacked sources
# (libubox/) and the install (prefix/). BUNDLED_PREFIX holds the bundled
# layer installed in upstream's layout (make ubus-standin). Inputs: each
# program's own cases (no argument), then, for the programs that read a file,
# every file of the archive's tests/cram/inputs and tests/fuzz/corpus.
# A run listed in differences.txt (beside this script) must differ: those are
# the bundled layer's deliberate hardenings, each with its reason.
set -eu

upstream_work=$(cd "${1:?usage: programs.sh UPSTREAM_WORK BUNDLED_PREFIX OUT_DIR}" && pwd)
bundled_prefix=$(cd "${2:?usage: programs.sh UPSTREAM_WORK BUNDLED_PREFIX OUT_DIR}" && pwd)
out=${3:?usage: programs.sh UPSTREAM_WORK BUNDLED_PREFIX OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
src=$upstream_work/libubox/tests
cc=${CC:-cc}

# The groups the bundled layer has: blob, blobmsg (with JSON), list, AVL,
# base64. Not built: test-json-script (json_script is not bundled),
# test-runqueue (no runqueue).
programs="test-avl test-list test-blob-buflen test-blob-parse test-blobmsg
test-blobmsg-types test-blobmsg_check_array test-blobmsg-parse
test-blobmsg-procd-instance test-b64 test-b64_decode test-b64_encode"
file_programs="test-blob-parse test-blobmsg-parse test-blobmsg-procd-instance"

rm -rf "$out"
mkdir -p "$out/upstream" "$out/bundled" "$out/runs"
inputs=$(LC_ALL=C find "$src/cram/inputs" "$src/fuzz/corpus" -type f | LC_ALL=C sort)

status=0
build() { # side prefix program
  "$cc" -std=gnu99 -O1 -g -Wall -Wno-unused-parameter -I"$2/include/libubox" -I"$2/include" \
    -o "$out/$1/$3" "$src/$3.c" -L"$2/lib" -Wl,-rpath,"$2/lib" \
    -lblobmsg_json -lubox -ljson-c 2>"$out/$1/$3.build.log"
}

# Runs one program on one input (- for none) from its own folder, so that
# argv[0] reads the same on both sides; writes out, err and the status.
run() { # side program input tag
  ( cd "$out/$1" && if [ "$3" = - ]; then timeout 20 "./$2"; else timeout 20 "./$2" "$3"; fi ) \
    >"$out/runs/$4.$1.out" 2>"$out/runs/$4.$1.err" && rc=0 || rc=$?
  echo "$rc" >"$out/runs/$4.$1.rc"
}

# Whether program/input is a listed deliberate difference.
listed() {
  grep -v '^#' "$here/differences.txt" | awk -F'\t' -v p="$1" -v i="$2" \
    '$1 == p && $2 == i { found = 1 } END { exit !found }'
}

same=0 differ=0 expected=0
for p in $programs; do
  build upstream "$upstream_work/prefix" "$p" || {
    echo "FAIL $p does not build against upstream's libubox:"; cat "$out/upstream/$p.build.log"; status=1; continue; }
  if ! build bundled "$bundled_prefix" "$p"; then
    echo "FAIL $p does not build against the bundled libubox:"; cat "$out/bundled/$p.build.log"; status=1; continue
  fi
  set -- -
  case " $(echo $file_programs) " in *" $p "*) set -- - $inputs ;; esac
  for input in "$@"; do
    name=$(basename "$input")
    tag=$p.$name
    run upstream "$p" "$input" "$tag"
    run bundled "$p" "$input" "$tag"
    what=""
    for part in out err rc; do
      cmp -s "$out/runs/$tag.upstream.$part" "$out/runs/$tag.bundled.$part" || what="$what $part"
    done
    if listed "$p" "$name"; then
      if [ -n "$what" ]; then
        expected=$((expected + 1))
      else
        echo "FAIL $p $name: listed in differences.txt but gives upstream's result now"; status=1
      fi
    elif [ -n "$what" ]; then
      differ=$((differ + 1)); status=1
      echo "FAIL $p $name: differs in$what (upstream first)"
      for part in $what; do
        diff "$out/runs/$tag.upstream.$part" "$out/runs/$tag.bundled.$part" | head -n 20 || true
      done
    else
      same=$((same + 1))
    fi
  done
done
echo "libubox test programs: $same runs as upstream, $expected listed differences, $differ unexpected differences"
exit $status
