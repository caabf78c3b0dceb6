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
# starts with one worker; after a short look at their speeds the CORES
# (default: all of the machine's) left over go to the slowest targets as more
# workers, so that every target gets about as many inputs per second; all
# workers of a target share its folders.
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
declare -A bin corpus dict max_len workers
while read -r name exe folder words len; do
	[ -n "$name" ] || continue
	names+=("$name")
	bin[$name]=$exe
	corpus[$name]=$folder
	dict[$name]=$words
	max_len[$name]=$len
	workers[$name]=0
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
# start_worker NAME SECONDS: one more libFuzzer process for NAME.
start_worker() {
	local name=$1 secs=$2 dir=$out/$1
	local index=${workers[$name]}
	"${bin[$name]}" -max_total_time="$secs" -max_len="${max_len[$name]}" -dict="${dict[$name]}" \
		-timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/findings/" \
		"$dir/found" "${corpus[$name]}" >"$dir/worker-$index.log" 2>&1 &
	pids+=($!)
	workers[$name]=$((index + 1))
}

# last_rate NAME: the inputs per second worker 0 reported last.
last_rate() {
	grep -o 'exec/s: [0-9]*' "$out/$1/worker-0.log" 2>/dev/null | tail -1 | grep -o '[0-9]*$' || echo 0
}

hashed() { grep -E '^[0-9a-f]{40}$'; }
corpus_size() { find "$1" -maxdepth 1 -type f | wc -l; }

echo "fuzz-long: ${#names[@]} targets for ${seconds} s on $cores cores, results in $out"
declare -A before
for name in "${names[@]}"; do
	before[$name]=$(corpus_size "${corpus[$name]}")
	start_worker "$name" "$seconds"
done

# The spare cores go where they are needed most, once the speeds show: one
# at a time to the target with the fewest inputs per second over all its
# workers (worker 0's speed times its number of workers).
spare=$((cores - ${#names[@]}))
look=$((seconds / 20 < 60 ? seconds / 20 : 60))
if [ "$spare" -gt 0 ] && [ "$look" -gt 0 ]; then
	sleep "$look"
	mapfile -t extra < <(for name in "${names[@]}"; do echo "$name $(last_rate "$name")"; done |
		awk -v spare="$spare" '{ name[NR] = $1; rate[NR] = $2 > 0 ? $2 : 1; n[NR] = 1 }
			END { for (s = 0; s < spare; s++) {
				best = 1
				for (i = 2; i <= NR; i++)
					if (rate[i] * n[i] < rate[best] * n[best]) best = i
				n[best]++
				print name[best]
			} }')
	for name in "${extra[@]}"; do
		start_worker "$name" $((seconds - look))
	done
fi

failed=0
for pid in "${pids[@]}"; do
	wait "$pid" || failed=1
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
			n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$')
			[ -n "$n" ] || n=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
			inputs=$((inputs + ${n:-0}))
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
		printf '%-20s %7s %12s %9s %6s %7s %15s %8s\n' "$name" "${workers[$name]}" "$inputs" \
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
