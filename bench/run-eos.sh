#!/usr/bin/env bash
# The cost of exactly-once output: ids-server with transactions (commit intervals of 100 ms and
# 1000 ms) against the same service at least once, on the local Kafka broker.
#
#   bench/run-eos.sh [--batches N] [--alerts M] [--runs R] [--rate B] [--seconds S] [--timeout T]
#
#   --batches N   alert batches preloaded into the host topic for the throughput runs (10000)
#   --alerts M    alerts per batch (20)
#   --runs R      measured rounds; each runs the three modes, in an order that turns (3)
#   --rate B      batches per second written during the visibility runs (50)
#   --seconds S   length of each visibility run (20)
#   --timeout T   limit for each wait: start-up, all records out (120)
#
# Set-up as in bench/run-e2e.sh (release build, broker, stand-ins, cache on, one worker, mutual
# TLS). The modes: at-least-once ("alo"), and exactly-once with kafka.producer.commitInterval 100
# ("eos100") and 1000 ("eos1000"). After an unmeasured warm-up run:
#   - throughput: each round runs every mode over the whole preloaded host topic with a fresh
#     group into a fresh output topic, timed by ids-bench-watch (wall and CPU time from the claim
#     line until the output topic's end offsets reach N*M; with transactions these count commit
#     markers too, one per partition and transaction, a few hundred at most here);
#   - visibility: per mode one run on a fresh, empty host topic, fed B batches a second for S
#     seconds by ids-bench-visibility, which times each alert from its write until a
#     read_committed reader of the output topic sees it (p50, p99, max).
# Prints the medians per mode and the medians over rounds of the ratios of throughput and of CPU
# per alert against at-least-once in the same round; writes them to
# bench/results/eos-<date-time>.txt. Logs and configuration: var/bench/<run id>/.
#
# Overrides, all optional: IDS_BENCH_BUILD_DIR, IDS_BENCH_SERVER, IDS_KAFKA_DIR,
# IDS_BENCH_KAFKA_PORTS, IDS_BENCH_PORTS, as for bench/run-e2e.sh.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

batches=10000
alerts=20
runs=3
rate=50
seconds=20
timeout_s=120
usage() {
  sed -n '4,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --batches) batches=${2:?--batches needs a value} && shift ;;
    --alerts) alerts=${2:?--alerts needs a value} && shift ;;
    --runs) runs=${2:?--runs needs a value} && shift ;;
    --rate) rate=${2:?--rate needs a value} && shift ;;
    --seconds) seconds=${2:?--seconds needs a value} && shift ;;
    --timeout) timeout_s=${2:?--timeout needs a value} && shift ;;
    *) usage ;;
  esac
  shift
done
for n in "$batches" "$alerts" "$runs" "$rate" "$seconds" "$timeout_s"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || usage
done
expected=$((batches * alerts))
modes=(alo eos100 eos1000)

kafka_dir=${IDS_KAFKA_DIR:-$repo/var/kafka}
read -r kafka_port kafka_tls_port kafka_controller_port \
  <<<"${IDS_BENCH_KAFKA_PORTS:-19092 19093 19094}"
read -r druid_port sites_port zone_port <<<"${IDS_BENCH_PORTS:-19280 19281 19282}"

run_id=eos-$(date +%Y%m%d-%H%M%S)-$$
run_dir=$repo/var/bench/$run_id
results_dir=$repo/bench/results
host_topic=ids-bench-alerts-$run_id
partitions=4
# As in run-e2e.sh: the demo's transport node, a site of the inventory and its owned addresses.
tn=0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11
site=3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13
ips=10.1.0.11,10.1.0.12,10.1.0.21,10.1.0.31,10.0.0.5,fd00:a::11

stop_timeout_s=30
standin_timeout_s=10

kafka_ours=0
druid_pid=""
sites_pid=""
server_pid=""

script_name=run-eos.sh
# shellcheck source=scripts/lib/processes.sh
source "$repo/scripts/lib/processes.sh"
# shellcheck source=scripts/lib/local_kafka.sh
source "$repo/scripts/lib/local_kafka.sh"
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

cleanup() {
  local status=$?
  trap '' INT TERM HUP
  stop_pid "$server_pid" ids-server "$stop_timeout_s"
  stop_pid "$sites_pid" sites-standin "$standin_timeout_s"
  stop_pid "$druid_pid" druid-standin "$standin_timeout_s"
  delete_run_topics
  if ((kafka_ours)); then
    scripts/kafka/kafka.sh stop --dir "$kafka_dir" || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -p "$run_dir" "$results_dir"
targets=(ids-server ids-alert-gen druid-standin sites-standin ids-bench-watch ids-bench-visibility)
step "Building ${targets[*]} (log: ${run_dir#"$repo"/}/build.log)"
build_targets "$run_dir" "${targets[@]}"

step "Kafka"
start_kafka "$kafka_dir" "$kafka_port" "$kafka_tls_port" "$kafka_controller_port"
certs=$IDS_KAFKA_CERTS
broker=$IDS_KAFKA_TLS_BOOTSTRAP
tls=(--ca "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client.key")
scripts/kafka/kafka.sh topic create "$host_topic" "$partitions" --dir "$kafka_dir"

step "Preloading $batches batches of $alerts alerts into $host_topic"
"$bin/ids-alert-gen" --brokers "$broker" "${tls[@]}" --topic "$host_topic" --batches "$batches" \
  --alerts "$alerts" --ips "$ips" --sites "$site" --tn "$tn" --source edge --seed 1 \
  --timeout "$timeout_s"

step "Starting the Druid and sites stand-ins"
start_standins
echo "[\"$tn\"]" >"$run_dir/filter_hosts.json"

# producer_settings MODE: the producer block of the service's configuration in MODE.
producer_settings() {
  case $1 in
    alo) ;;
    eos*)
      printf '  producer:\n    exactlyOnce: true\n    commitInterval: %s\n' "${1#eos}"
      printf '    transactionalIdPrefix: ids-bench-%s\n' "$run_id"
      ;;
  esac
}

# make_config TAG MODE INPUT: the service's configuration of run TAG (its own group and output
# topic), reading INPUT.
make_config() {
  service_config "$run_dir/$1.yaml" "$1" "$3" true "$(producer_settings "$2")"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)

# start_service TAG MODE INPUT: starts ids-server on INPUT into topic ids-bench-TAG-<run id>.
start_service() {
  local tag=$1 mode=$2 input=$3
  scripts/kafka/kafka.sh topic create "ids-bench-$tag-$run_id" "$partitions" --dir "$kafka_dir" \
    >/dev/null
  make_config "$tag" "$mode" "$input"
  IDS_SERVER_CONFIG_DIR=$run_dir IDS_SERVER_CONFIG_NAME=$tag \
    FILTER_HOSTS_FILE=$run_dir/filter_hosts.json \
    setsid "${IDS_BENCH_SERVER:-$bin/ids-server}" >"$run_dir/$tag.log" 2>"$run_dir/$tag-rest.log" &
  server_pid=$!
}

stop_service() {
  local tag=$1
  stop_pid "$server_pid" ids-server "$stop_timeout_s"
  server_pid=""
  grep -q "Done server!" "$run_dir/$tag.log" || say "ids-server ($tag) did not log \"Done server!\""
  errors=$((errors + $(grep -c 'ERROR' "$run_dir/$tag.log" || true)))
}

# run_throughput TAG MODE: one run over the preloaded host topic; figures in TAG.figures.
run_throughput() {
  local tag=$1 mode=$2 log=$run_dir/$1.log
  start_service "$tag" "$mode" "$host_topic"
  if ! "$bin/ids-bench-watch" --pid "$server_pid" --log "$log" --brokers "$broker" "${tls[@]}" \
    --topic "ids-bench-$tag-$run_id" --target "$expected" --timeout "$timeout_s" \
    >"$run_dir/$tag.figures"; then
    tail -n 20 "$log" >&2
    die "ids-server ($tag) did not deliver $expected records (log: $log)"
  fi
  stop_service "$tag"
}

# run_visibility MODE: one run on a fresh host topic fed at a steady rate; figures in
# visibility-MODE.figures.
run_visibility() {
  local mode=$1 tag=visibility-$1 input=ids-bench-steady-$1-$run_id
  scripts/kafka/kafka.sh topic create "$input" "$partitions" --dir "$kafka_dir" >/dev/null
  start_service "$tag" "$mode" "$input"
  wait_for_line "$run_dir/$tag.log" "Setup consuming session claim" "$server_pid" "$timeout_s" \
    ids-server
  if ! "$bin/ids-bench-visibility" --brokers "$broker" "${tls[@]}" --input "$input" \
    --output "ids-bench-$tag-$run_id" --rate "$rate" --alerts "$alerts" --seconds "$seconds" \
    --site "$site" --tn "$tn" --timeout "$timeout_s" >"$run_dir/$tag.figures"; then
    die "not every alert became visible in $mode ($(<"$run_dir/$tag.figures"))"
  fi
  stop_service "$tag"
}

errors=0
step "Warm-up: ids-server at least once, unmeasured"
run_throughput warmup alo
say "$(<"$run_dir/warmup.figures")"

for ((r = 1; r <= runs; r++)); do
  # The order turns from round to round, so that no mode always follows the same one.
  order=()
  for ((i = 0; i < ${#modes[@]}; i++)); do order+=("${modes[(i + r - 1) % ${#modes[@]}]}"); done
  step "Round $r of $runs: ${order[*]}"
  for mode in "${order[@]}"; do
    run_throughput "$mode-$r" "$mode"
    say "$mode: $(<"$run_dir/$mode-$r.figures")"
  done
done

for mode in "${modes[@]}"; do
  step "Visibility, $mode: $rate batches of $alerts alerts a second for $seconds s"
  run_visibility "$mode"
  say "$mode: $(<"$run_dir/visibility-$mode.figures")"
done

# One line per round: wall and CPU time of each mode, in the order of `modes`.
rounds=$(for ((r = 1; r <= runs; r++)); do
  line=""
  for mode in "${modes[@]}"; do
    f=$(<"$run_dir/$mode-$r.figures")
    line+="$(field "$f" wall_s) $(field "$f" cpu_s) "
  done
  echo "$line"
done)
visibility=$(for mode in "${modes[@]}"; do
  f=$(<"$run_dir/visibility-$mode.figures")
  printf '%-10s p50 %8s ms   p99 %8s ms   max %8s ms   (%s of %s alerts seen, %s repeats)\n' \
    "$mode" "$(field "$f" p50_ms)" "$(field "$f" p99_ms)" "$(field "$f" max_ms)" \
    "$(field "$f" seen)" "$(field "$f" alerts)" "$(field "$f" repeats)"
done)

report=$(
  awk -v n="$expected" -v names="${modes[*]}" '
  function median(a, k,   i, j, t, b) {
    for (i = 1; i <= k; i++) b[i] = a[i]
    for (i = 2; i <= k; i++) {
      for (j = i; j > 1 && b[j - 1] > b[j]; j--) { t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
    }
    return k % 2 ? b[(k + 1) / 2] : (b[k / 2] + b[k / 2 + 1]) / 2
  }
  BEGIN { m = split(names, name, " ") }
  {
    k++
    for (i = 1; i <= m; i++) {
      rate[i, k] = n / $(2 * i - 1); cpu[i, k] = $(2 * i) * 1e6 / n
      tr[i, k] = rate[i, k] / rate[1, k]; cr[i, k] = cpu[i, k] / cpu[1, k]
    }
    printf "round %d:", k
    for (i = 1; i <= m; i++) printf " %s %.0f alerts/s %.2f us;", name[i], rate[i, k], cpu[i, k]
    printf "\n"
  }
  END {
    printf "\nmedians of %d rounds\n%-10s %12s %16s %18s %18s\n", k, "mode", "alerts/s",
      "CPU/alert (us)", "throughput / alo", "CPU/alert / alo"
    for (i = 1; i <= m; i++) {
      for (j = 1; j <= k; j++) { a[j] = rate[i, j]; c[j] = cpu[i, j]; t[j] = tr[i, j]; u[j] = cr[i, j] }
      printf "%-10s %12.0f %16.2f %18.2f %18.2f\n", name[i], median(a, k), median(c, k),
        median(t, k), median(u, k)
    }
  }' <<<"$rounds"
)
results=$results_dir/eos-$(date +%Y-%m-%d_%H%M%S).txt
{
  echo "ids-server exactly-once benchmark, $(date -Is), run $run_id"
  echo "host $(hostname), $(nproc) cores, load average at start $load"
  echo "throughput: $batches batches x $alerts alerts = $expected alerts preloaded; topics of" \
    "$partitions partitions; Kafka over mutual TLS; 1 worker, cache on; $errors ERROR lines"
  echo "warm-up (unmeasured): $(<"$run_dir/warmup.figures")"
  for ((r = 1; r <= runs; r++)); do
    for mode in "${modes[@]}"; do echo "round $r: $mode: $(<"$run_dir/$mode-$r.figures")"; done
  done
  echo
  echo "$report"
  echo
  echo "write to visibility for a read_committed reader, $rate batches of $alerts alerts a second" \
    "for $seconds s:"
  echo "$visibility"
} >"$results"

step "Results (also in ${results#"$repo"/})"
cat "$results"
