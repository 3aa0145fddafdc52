#!/usr/bin/env bash
# The record road alone, without Kafka or Druid: time, heap allocations and instructions per alert
# of RecordConverter::processMessage on one 20-alert edge batch with a warm address cache.
#
#   bench/record-road.sh [--min-time S] [--repetitions N] [--calls N] [--top N] [--no-valgrind]
#
#   --min-time S     minimum seconds of each benchmark repetition (2)
#   --repetitions N  repetitions; mean, median and spread are reported (3)
#   --calls N        processMessage calls measured under valgrind (200)
#   --top N          functions listed from the valgrind profile, by inclusive and by self cost (15)
#   --no-valgrind    skip the instruction count even when valgrind is installed
#
# Builds record_road_benchmark (release preset, build/) and runs it: ns_per_alert from CPU time
# (the console shows it in thousands, "1.9ks"), allocs_per_alert (global operator new calls) and
# alloc_bytes_per_alert. Then, when valgrind is installed, makes N calls under callgrind,
# collecting inside those calls only (IDS_ROAD_CALLS=N, --toggle-collect='*RoadCalls*'), and prints
# instructions per alert (Ir / alerts) and the top functions. Writes the figures to
# bench/results/<date-time>-record-road.txt; the benchmark's JSON and the callgrind profile (for
# callgrind_annotate) stay in var/bench/<run id>/.
#
# Overrides, all optional:
#   IDS_BENCH_BUILD_DIR    build here with plain CMake instead of the release preset (build/)
#   IDS_BENCH_JOBS         build jobs (2)
#   IDS_BENCH_RUN_DIR      run directory (var/bench/<run id>)
#   IDS_BENCH_RESULTS_DIR  where the figures are written (bench/results)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

min_time=2
repetitions=3
calls=200
top=15
valgrind=1
usage() {
  sed -n '5,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --min-time) min_time=${2:?--min-time needs a value} && shift ;;
    --repetitions) repetitions=${2:?--repetitions needs a value} && shift ;;
    --calls) calls=${2:?--calls needs a value} && shift ;;
    --top) top=${2:?--top needs a value} && shift ;;
    --no-valgrind) valgrind=0 ;;
    *) usage ;;
  esac
  shift
done
[[ $min_time =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage
for n in "$repetitions" "$calls" "$top"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || usage
done

script_name=record-road.sh
# shellcheck source=scripts/lib/processes.sh
source "$repo/scripts/lib/processes.sh"
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

run_id=$(date +%Y%m%d-%H%M%S)-$$
run_dir=${IDS_BENCH_RUN_DIR:-$repo/var/bench/$run_id}
results_dir=${IDS_BENCH_RESULTS_DIR:-$repo/bench/results}
alerts_per_call=20  # the benchmark's batch
mkdir -p "$run_dir" "$results_dir"

step "Building record_road_benchmark (log: $run_dir/build.log)"
build_targets "$run_dir" record_road_benchmark
bin=$bin/record_road_benchmark

step "Benchmark: $repetitions x at least ${min_time} s"
"$bin" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_out="$run_dir/benchmark.json" \
  --benchmark_out_format=json
# mean and stddev of each counter from the JSON report.
figures=$(python3 - "$run_dir/benchmark.json" <<'EOF'
import json, sys
rows = {b["aggregate_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("run_type") == "aggregate"}
if not rows:
    sys.exit("no aggregate rows in the benchmark report")
for key in ("ns_per_alert", "allocs_per_alert", "alloc_bytes_per_alert", "out_bytes_per_alert"):
    print(f"{key}={rows['mean'][key]:.2f} {key}_stddev={rows['stddev'][key]:.2f}")
EOF
)

ir_line="instructions per alert: not measured (valgrind not installed or --no-valgrind)"
if ((valgrind)) && command -v valgrind >/dev/null; then
  step "callgrind: $calls calls of $alerts_per_call alerts, collected inside RoadCalls only"
  profile=$run_dir/callgrind.out
  IDS_ROAD_CALLS=$calls valgrind --tool=callgrind --collect-atstart=no \
    --toggle-collect='*RoadCalls*' --callgrind-out-file="$profile" "$bin" \
    2>"$run_dir/callgrind.log" || die "callgrind run failed (log: $run_dir/callgrind.log)"
  total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$profile")
  [[ -n $total ]] || die "no totals in $profile"
  ir_line=$(awk -v t="$total" -v a="$((calls * alerts_per_call))" \
    'BEGIN { printf "instructions per alert: %.0f (Ir %.0f over %d alerts)", t / a, t, a }')
  if command -v callgrind_annotate >/dev/null; then
    for mode in yes no; do
      callgrind_annotate --inclusive="$mode" --threshold=100 --auto=no "$profile" 2>/dev/null \
        >"$run_dir/callgrind-$mode.txt"
    done
    # callgrind lists a function once per source file its code came from (inlined headers): one
    # line per function here, self costs summed, the largest inclusive cost kept.
    python3 - "$run_dir" "$top" "$((calls * alerts_per_call))" <<'EOF' |
import collections, re, sys
run_dir, top, alerts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
harness = re.compile(r"RoadCalls|^main$|below main|__libc_start|^0x")
for mode, label in (("yes", "inclusive"), ("no", "self")):
    cost = collections.Counter()
    for line in open(f"{run_dir}/callgrind-{mode}.txt"):
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*?)(?: \[[^]]*\])?$", line)
        if not m or m.group(2) == "PROGRAM TOTALS":
            continue
        ir, name = int(m.group(1).replace(",", "")), m.group(2).split(":", 1)[-1]
        name = name.replace("std::__cxx11::basic_string<char, std::char_traits<char>, "
                            "std::allocator<char> >", "std::string")
        name = name.replace("std::basic_string_view<char, std::char_traits<char> >",
                            "std::string_view")
        if harness.search(name):
            continue
        cost[name] = cost[name] + ir if mode == "no" else max(cost[name], ir)
    print(f"-- top {top} by {label} cost (instructions per alert)")
    for name, ir in cost.most_common(top):
        print(f"{ir / alerts:10.0f}  {name[:160]}")
EOF
      tee "$run_dir/callgrind-top.txt"
  fi
fi

results=$results_dir/$(date +%Y-%m-%d_%H%M%S)-record-road.txt
step "Results (also in $results)"
{
  echo "record road benchmark, $(date -Is), run $run_id, build $build_dir"
  echo "$figures"
  echo "$ir_line"
} | tee "$results"
