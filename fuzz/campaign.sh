#!/bin/bash
# The long fuzz campaign behind `make fuzz-long`:
#
#   fuzz/campaign.sh TARGETS_FILE OUT_DIR SECONDS [CORES]
#
# TARGETS_FILE has one line per target (name, executable, corpus folder,
# dictionary, largest input), as the build writes it to fuzz/targets.txt.
# Every target runs at once for SECONDS with its dictionary, its corpus as
# seeds and its -max_len; new inputs go to OUT_DIR/NAME/found, findings
# (crash-, leak-, timeout-, oom- files) to OUT_DIR/NAME/findings. Each target
# starts with one worker; the CORES (default: all of the machine's) left over
# go to the slowest targets as more workers after the first minute. Then, as
# the corpora grow and the machine's load changes, every twentieth of the run
# one worker moves from the target heading for the most inputs to the one
# heading for the fewest, when the first stays ahead (OUT_DIR/moves.txt says
# when and which). All workers of a target share its folders.
#
# At the end every corpus is minimised with -merge=1: the named inputs
# (golden-vector seeds vec-*, regressions regress-*, hand-written ones) stay
# as they are, and of the inputs earlier campaigns added (40-hex-digit names)
# and this one's, only those that add coverage are kept. Each finding is
# copied into its target's corpus as regress-KIND-HASH, so that the corpus
# replay test fails until its cause is fixed. Prints a table per target and
# exits 1 when there was a finding or a worker failed.
set -u

if [ $# -lt 3 ]; then
	echo "usage: $0 TARGETS_FILE OUT_DIR SECONDS [CORES]" >&2
	exit 2
fi
targets_file=$1
out=$2
seconds=$3
cores=${4:-$(nproc)}

names=()
declare -A bin corpus dict max_len workers running live
while read -r name exe folder words len; do
	[ -n "$name" ] || continue
	names+=("$name")
	bin[$name]=$exe
	corpus[$name]=$folder
	dict[$name]=$words
	max_len[$name]=$len
	workers[$name]=0
	running[$name]=0
	live[$name]=
done <"$targets_file"
if [ ${#names[@]} -eq 0 ]; then
	echo "$targets_file lists no fuzz target" >&2
	exit 2
fi

rm -rf "$out"
for name in "${names[@]}"; do
	mkdir -p "$out/$name/found" "$out/$name/findings"
done

pids=()
stopped=" "
# start_worker NAME SECONDS: one more libFuzzer process for NAME.
start_worker() {
	local name=$1 secs=$2 dir=$out/$1
	local index=${workers[$name]}
	"${bin[$name]}" -max_total_time="$secs" -max_len="${max_len[$name]}" -dict="${dict[$name]}" \
		-timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/findings/" \
		"$dir/found" "${corpus[$name]}" >"$dir/worker-$index.log" 2>&1 &
	pids+=($!)
	live[$name]="${live[$name]} $!"
	workers[$name]=$((index + 1))
	running[$name]=$((running[$name] + 1))
}

# stop_worker NAME: ends NAME's latest worker; it prints its figures as it
# goes (libFuzzer's run-interrupted exit).
stop_worker() {
	local name=$1 pid
	pid=${live[$name]##* }
	live[$name]=${live[$name]% *}
	kill -INT "$pid" 2>/dev/null
	stopped="$stopped$pid "
	running[$name]=$((running[$name] - 1))
}

# worker_inputs LOG: the inputs a worker has run: its final count once it
# has ended, else the count of its latest status line.
worker_inputs() {
	local n
	n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$1" | grep -o '[0-9]*$')
	[ -n "$n" ] || n=$(grep -oE '^#[0-9]+' "$1" | tail -1 | tr -d '#')
	echo "${n:-0}"
}

# inputs NAME: the inputs all of NAME's workers have run so far.
inputs() {
	local sum=0 log
	for log in "$out/$1"/worker-*.log; do
		sum=$((sum + $(worker_inputs "$log")))
	done
	echo "$sum"
}

# add_workers SPARE < "NAME RATE_PER_WORKER" lines: SPARE more workers, one
# at a time to the target with the fewest inputs per second over all its
# workers; prints the name of each target that gets one.
add_workers() {
	local lines
	lines=$(while read -r name rate; do echo "$name $rate ${running[$name]}"; done)
	echo "$lines" | awk -v spare="$1" '{ name[NR] = $1; rate[NR] = $2 > 0 ? $2 : 1; n[NR] = $3 }
		END { for (s = 0; s < spare; s++) {
			best = 1
			for (i = 2; i <= NR; i++)
				if (rate[i] * n[i] < rate[best] * n[best]) best = i
			n[best]++
			print name[best]
		} }'
}

hashed() { grep -E '^[0-9a-f]{40}$'; }
corpus_size() { find "$1" -maxdepth 1 -type f | wc -l; }

echo "fuzz-long: ${#names[@]} targets for ${seconds} s on $cores cores, results in $out"
declare -A before
for name in "${names[@]}"; do
	before[$name]=$(corpus_size "${corpus[$name]}")
	start_worker "$name" "$seconds"
done

spare=$((cores - ${#names[@]}))
look=$((seconds / 20 < 60 ? seconds / 20 : 60))
period=$((seconds / 20 > look ? seconds / 20 : look))
if [ "$look" -gt 0 ]; then
	sleep "$look"
	declare -A seen
	for name in "${names[@]}"; do
		seen[$name]=$(inputs "$name")
	done
	if [ "$spare" -gt 0 ]; then
		mapfile -t extra < <(for name in "${names[@]}"; do echo "$name $((seen[$name] / look))"; done |
			add_workers "$spare")
		for name in "${extra[@]}"; do
			start_worker "$name" $((seconds - look))
		done
	fi
	elapsed=$look
	while [ $((elapsed + 2 * period)) -le "$seconds" ]; do
		sleep "$period"
		elapsed=$((elapsed + period))
		# Where each target is heading at its speed of the last period.
		low= high=
		declare -A heading share
		for name in "${names[@]}"; do
			now=$(inputs "$name")
			# share: what one of its workers adds by the end
			share[$name]=$(((now - seen[$name]) / period * (seconds - elapsed) / running[$name]))
			heading[$name]=$((now + share[$name] * running[$name]))
			seen[$name]=$now
			if [ -z "$low" ] || [ "${heading[$name]}" -lt "${heading[$low]}" ]; then
				low=$name
			fi
			if [ "${running[$name]}" -gt 1 ] &&
				{ [ -z "$high" ] || [ "${heading[$name]}" -gt "${heading[$high]}" ]; }; then
				high=$name
			fi
		done
		# Only a move that leaves the giver ahead of the taker, so that
		# workers do not go back and forth.
		if [ -n "$high" ] && [ "$high" != "$low" ] &&
			[ $((heading[$high] - share[$high])) -gt $((heading[$low] + share[$low])) ]; then
			stop_worker "$high"
			start_worker "$low" $((seconds - elapsed))
			echo "${elapsed} s: a worker of $high (heading for ${heading[$high]} inputs)" \
				"moves to $low (${heading[$low]})" >>"$out/moves.txt"
		fi
	done
fi

failed=0
for pid in "${pids[@]}"; do
	if ! wait "$pid" && [ "${stopped/ $pid /}" = "$stopped" ]; then
		failed=1
	fi
done

# Minimise each corpus (in parallel), and keep every finding as a regression.
findings_total=0
for name in "${names[@]}"; do
	(
		dir=$out/$name
		mkdir -p "$dir/merged" "$dir/earlier"
		for f in "${corpus[$name]}"/*; do
			base=$(basename "$f")
			if echo "$base" | hashed >/dev/null; then
				cp "$f" "$dir/earlier/"
			else
				cp "$f" "$dir/merged/"
			fi
		done
		if "${bin[$name]}" -merge=1 -max_len="${max_len[$name]}" -timeout=25 -rss_limit_mb=2048 \
			"$dir/merged" "$dir/earlier" "$dir/found" >"$dir/merge.log" 2>&1; then
			find "${corpus[$name]}" -maxdepth 1 -type f -regextype posix-extended \
				-regex '.*/[0-9a-f]{40}' -delete
			for f in "$dir/merged"/*; do
				basename "$f" | hashed >/dev/null && cp "$f" "${corpus[$name]}/"
			done
		else
			echo "merge failed" >"$dir/merge.failed"
		fi
		for f in "$dir/findings"/crash-* "$dir/findings"/leak-* "$dir/findings"/timeout-* "$dir/findings"/oom-*; do
			[ -f "$f" ] || continue
			base=$(basename "$f")
			cp "$f" "${corpus[$name]}/regress-${base%%-*}-$(sha1sum "$f" | cut -c1-12)"
		done
	) &
done
wait

table=$out/table.txt
{
	echo "fuzz-long: ${seconds} s, $cores cores"
	printf '%-20s %7s %12s %9s %6s %7s %15s %8s\n' target workers inputs inputs/s cov ft corpus findings
	for name in "${names[@]}"; do
		dir=$out/$name
		inputs=0
		cov=0
		ft=0
		for log in "$dir"/worker-*.log; do
			inputs=$((inputs + $(worker_inputs "$log")))
			c=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
			f=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
			[ "${c:-0}" -gt "$cov" ] && cov=$c
			[ "${f:-0}" -gt "$ft" ] && ft=$f
		done
		found=$(find "$dir/findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
			-o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
		findings_total=$((findings_total + found))
		after=$(corpus_size "${corpus[$name]}")
		[ -f "$dir/merge.failed" ] && after="merge failed" && failed=1
		printf '%-20s %7s %12s %9s %6s %7s %15s %8s\n' "$name" "${running[$name]}" "$inputs" \
			$((inputs / seconds)) "$cov" "$ft" "${before[$name]} -> $after" "$found"
	done
} >"$table"
cat "$table"

if [ "$findings_total" -gt 0 ]; then
	echo "fuzz-long: $findings_total finding(s): each is in its corpus as regress-*; fix the cause"
	exit 1
fi
if [ "$failed" -ne 0 ]; then
	echo "fuzz-long: a worker or a merge failed; see $out/*/worker-*.log and merge.log"
	exit 1
fi
