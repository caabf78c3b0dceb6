#!/bin/sh
# The long differential run: the library comparison in SHARDS processes
# with seeds of their own (INPUTS in all), and the daemon comparison in as
# many (SEQUENCES in all), in parallel; then the figures of each and their
# sum. Fails when any shard fails (an unlisted difference, a failed case,
# a sanitizer report or a crash).
#
#   long-run.sh BUILD_DIR UPSTREAM_PREFIX OUT_DIR SHARDS INPUTS SEQUENCES
set -eu

build=${1:?usage: long-run.sh BUILD_DIR UPSTREAM_PREFIX OUT_DIR SHARDS INPUTS SEQUENCES}
prefix=${2:?}
out=${3:?}
shards=${4:?}
inputs=${5:?}
sequences=${6:?}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$build/bin

rm -rf "$out"
mkdir -p "$out/saved"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=""
i=0
while [ "$i" -lt "$shards" ]; do
  n=$((inputs / shards)); [ "$i" -eq 0 ] && n=$((n + inputs % shards))
  m=$((sequences / shards)); [ "$i" -eq 0 ] && m=$((m + sequences % shards))
  "$bin/diff_libdiff" --bundled "$bin/diff_oracle_bundled" --upstream "$bin/diff_oracle_upstream" \
    --list "$here/differences.txt" --cases "$here/lib_cases.txt" --inputs "$n" --seed $((1000 + i)) \
    --corpus "$root/fuzz/blob/corpus" --save "$out/saved" >"$out/lib.$i.log" 2>&1 &
  pids="$pids $!"
  "$bin/diff_busdiff" --bundled "$bin/ubusd" --upstream "$prefix/sbin/ubusd" \
    --list "$here/differences.txt" --cases "$here/bus_cases.txt" --sequences "$m" --seed $((2000 + i)) \
    >"$out/bus.$i.log" 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
status=0
for p in $pids; do wait "$p" || status=1; done

# Figures: the sums over the shards, then each listed difference's count.
awk '
  /^library inputs:/ { lib += $3 }
  /^inputs with differences:/ { gsub(",", ""); ldiff += $4; lunl += $9 }
  /^daemon sequences:/ { gsub("[(),]", ""); seq += $3; steps += $4; bdiff += $8; bunl += $10 }
  /^cases: / { gsub(",", ""); lcf += $3 }
  /^bus cases: / { gsub(",", ""); bcf += $4 }
  /^  [a-z-]+ +[0-9]+  / { seen[$1] += $2; r = $0; sub(/^  [a-z-]+ +[0-9]+  /, "", r); row[$1] = r }
  /died|did not exit cleanly|reported an error|Sanitizer|runtime error:/ { san++ }
  END {
    printf "library inputs: %d, with differences: %d, unlisted: %d\n", lib, ldiff, lunl
    printf "daemon sequences: %d (%d steps), with differences: %d, unlisted: %d\n", seq, steps, bdiff, bunl
    printf "failed cases: %d library, %d daemon; sanitizer reports or crashes: %d\n", lcf, bcf, san
    print "each listed difference, inputs or sequences showing it:"
    for (k in seen) printf "  %-12s %10d  %s\n", k, seen[k], row[k]
  }' "$out"/*.log | tee "$out/figures.txt"
if [ "$status" -ne 0 ]; then
  echo "differential run failed; the logs are in $out"
  grep -h -A4 'UNLISTED\|CASE\|died' "$out"/*.log | head -n 60 || true
fi
exit $status
