#!/usr/bin/env bash
# End-to-end throughput of ids-server on the local Kafka broker, against two Kafka-only baselines.
#
#   bench/run-e2e.sh [--batches N] [--alerts M] [--runs R] [--timeout S] [--plain] [--perf]
#                    [--compression C] [--linger-ms L] [--batch-size B]
#
#   --batches N   alert batches preloaded into the host topic (10000)
#   --alerts M    alerts per batch (20)
#   --runs R      measured runs of each side; the medians and spreads are reported (3)
#   --timeout S   limit for each wait: start-up, all records out (120)
#   --plain       every side speaks plaintext to the broker instead of mutual TLS, which tells
#                 the processes' own CPU per alert apart from the broker's TLS work
#   --perf        also record a CPU profile of the unmeasured warm-up run of ids-server (perf
#                 record, DWARF call graphs) into the run directory and print its top entries
#   --compression C  the service's kafka.producer.compression (none); the baselines send
#                 uncompressed. The bytes its output takes on the broker's disk are reported
#   --linger-ms L  the service's kafka.producer.lingerMs and the same-guarantee baseline's (0)
#   --batch-size B the service's kafka.producer.batchSize and the same-guarantee baseline's (0:
#                 as large as the topic takes)
#
# Builds what it needs (release preset, build/), starts the broker unless one runs
# (scripts/kafka/kafka.sh; a broker already running is used and left running), preloads N
# batches of M edge alerts into a fresh host topic of 4 partitions (both addresses drawn from six
# that the demo inventory resolves in the batches' site, so the cache is warm after the first
# alerts). The three sides, each reading the whole host topic with a fresh group into a fresh
# output topic of its own:
#   - service: ids-server with one worker, cache on (10000 entries, 1 h), log level INFO, against
#     the Druid and sites stand-ins;
#   - baseline: bench/baseline (ids-bench-baseline --guarantee delivery): the service's Kafka work
#     and nothing else: its consumer and producer settings (acks all, idempotence), a thread per
#     partition, each batch decoded and one sample output record of the service produced per
#     alert, a delivery report per record, offsets stored only after delivery, the same in-flight
#     bound, the same allocator (tcmalloc);
#   - acks1: the former yardstick (--guarantee acks1): acks 1, failures reported only, offsets
#     stored as batches are read.
# First an unmeasured warm-up run of the service (it warms the broker's JVM and page cache, and
# gives the baselines their sample record), then R rounds of runs, the order reversed from round
# to round (service, baseline, acks1 in odd rounds, the other way round in even ones), so that no
# side always meets the broker in the state another left it in.
# Each run is timed by ids-bench-watch from its first "Setup consuming session claim" line until
# its output topic holds N*M records (wall and CPU time of the process, and its peak resident
# memory: the kernel's VmHWM, from start-up on), then stopped with SIGTERM. Prints every pair,
# then the medians with their spread (lowest-highest): alerts/s, CPU time per alert (split into
# librdkafka's threads, which do the network, TLS and batching work, and the process's own) and
# peak resident memory (MiB) of each side, and the medians over rounds of the ratios of
# throughput and of CPU per alert of the service to each baseline; writes them to
# bench/results/<date-time>.txt.
# Logs and configuration: var/bench/<run id>/.
#
# Overrides, all optional:
#   IDS_BENCH_BUILD_DIR   build here with plain CMake instead of the release preset (build/)
#   IDS_BENCH_SERVER      the ids-server binary to measure (another build, for before-and-after
#                         figures); everything else comes from the build above
#   IDS_KAFKA_DIR         broker directory (default var/kafka)
#   IDS_BENCH_KAFKA_PORTS "PLAIN TLS CONTROLLER" ports of a broker started here (19092 19093 19094)
#   IDS_BENCH_PORTS       "DRUID SITES ZONE" ports of the stand-ins (19280 19281 19282)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

batches=10000
alerts=20
runs=3
timeout_s=120
perf=0
plain=0
compression=none
linger_ms=0
batch_size=0
usage() {
  sed -n '4,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --batches) batches=${2:?--batches needs a value} && shift ;;
    --alerts) alerts=${2:?--alerts needs a value} && shift ;;
    --runs) runs=${2:?--runs needs a value} && shift ;;
    --timeout) timeout_s=${2:?--timeout needs a value} && shift ;;
    --plain) plain=1 ;;
    --perf) perf=1 ;;
    --compression) compression=${2:?--compression needs a value} && shift ;;
    --linger-ms) linger_ms=${2:?--linger-ms needs a value} && shift ;;
    --batch-size) batch_size=${2:?--batch-size needs a value} && shift ;;
    *) usage ;;
  esac
  shift
done
for n in "$batches" "$alerts" "$runs" "$timeout_s"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || usage
done
for n in "$linger_ms" "$batch_size"; do
  [[ $n =~ ^(0|[1-9][0-9]*)$ ]] || usage
done
expected=$((batches * alerts))

kafka_dir=${IDS_KAFKA_DIR:-$repo/var/kafka}
read -r kafka_port kafka_tls_port kafka_controller_port \
  <<<"${IDS_BENCH_KAFKA_PORTS:-19092 19093 19094}"
read -r druid_port sites_port zone_port <<<"${IDS_BENCH_PORTS:-19280 19281 19282}"

run_id=$(date +%Y%m%d-%H%M%S)-$$
run_dir=$repo/var/bench/$run_id
results_dir=$repo/bench/results
host_topic=ids-bench-alerts-$run_id
partitions=4
# The handled transport node of the demo, one site of the inventory, and the addresses that the
# inventory gives an owner in that site. Cached owners are used only for batches of the owner's
# site, so addresses of the other site would miss the cache on every alert.
tn=0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11
site=3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13
ips=10.1.0.11,10.1.0.12,10.1.0.21,10.1.0.31,10.0.0.5,fd00:a::11

stop_timeout_s=30
standin_timeout_s=10

kafka_ours=0
druid_pid=""
sites_pid=""
server_pid=""
baseline_pid=""
perf_pid=""

script_name=run-e2e.sh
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
  stop_pid "$perf_pid" perf "$stop_timeout_s" INT
  stop_pid "$baseline_pid" ids-bench-baseline "$stop_timeout_s"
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
targets=(ids-server ids-alert-gen ids-topic-read druid-standin sites-standin ids-bench-baseline
  ids-bench-watch)
step "Building ${targets[*]} (log: ${run_dir#"$repo"/}/build.log)"
build_targets "$run_dir" "${targets[@]}"

step "Kafka"
start_kafka "$kafka_dir" "$kafka_port" "$kafka_tls_port" "$kafka_controller_port"
certs=$IDS_KAFKA_CERTS
if ((plain)); then
  transport=plaintext
  broker=$IDS_KAFKA_BOOTSTRAP
  tls=()
  ssl_enabled=false
else
  transport="mutual TLS"
  broker=$IDS_KAFKA_TLS_BOOTSTRAP
  tls=(--ca "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client.key")
  ssl_enabled=true
fi
scripts/kafka/kafka.sh topic create "$host_topic" "$partitions" --dir "$kafka_dir"
say "broker $broker ($transport); host topic $host_topic of $partitions partitions"

step "Preloading $batches batches of $alerts alerts into $host_topic"
"$bin/ids-alert-gen" --brokers "$broker" "${tls[@]}" --topic "$host_topic" --batches "$batches" \
  --alerts "$alerts" --ips "$ips" --sites "$site" --tn "$tn" --source edge --seed 1 \
  --timeout "$timeout_s"

step "Starting the Druid and sites stand-ins"
start_standins

# make_config TAG: the service's configuration of run TAG (its own group and output topic).
make_config() {
  service_config "$run_dir/$1.yaml" "$1" "$host_topic" "$ssl_enabled" \
    "$(printf '  producer:\n    compression: %s\n    lingerMs: %s\n    batchSize: %s' \
      "$compression" "$linger_ms" "$batch_size")"
}
echo "[\"$tn\"]" >"$run_dir/filter_hosts.json"

load=$(cut -d' ' -f1-3 /proc/loadavg)

# Runs the watcher on `pid` until `topic` holds all records; prints its key=value line.
watch_run() {
  local pid=$1 log=$2 topic=$3 name=$4 line
  if ! line=$("$bin/ids-bench-watch" --pid "$pid" --log "$log" --brokers "$broker" "${tls[@]}" \
    --topic "$topic" --target "$expected" --timeout "$timeout_s"); then
    tail -n 20 "$log" >&2
    die "$name did not deliver $expected records (${line:-no figures}; log: $log)"
  fi
  echo "$line"
}

# The figures of each run go to a file: the runs change the script's own state (process ids to
# stop on exit, the error count), so they are not run in a subshell.
# run_service TAG [perf]: one run of ids-server into topic ids-bench-TAG-<run id>.
run_service() {
  local tag=$1 profile=${2:-} topic=ids-bench-$1-$run_id log=$run_dir/$1.log i
  scripts/kafka/kafka.sh topic create "$topic" "$partitions" --dir "$kafka_dir" >/dev/null
  make_config "$tag"
  local server=("${IDS_BENCH_SERVER:-$bin/ids-server}")
  if [[ -n $profile ]]; then
    # Started under perf, so that every thread of the service is sampled from its first moment.
    server=(perf record -q --call-graph dwarf,16384 -F 999 -o "$run_dir/perf.data" --
      "${server[@]}")
  fi
  IDS_SERVER_CONFIG_DIR=$run_dir IDS_SERVER_CONFIG_NAME=$tag \
    FILTER_HOSTS_FILE=$run_dir/filter_hosts.json \
    setsid "${server[@]}" >"$log" 2>"$run_dir/$tag-rest.log" &
  server_pid=$!
  if [[ -n $profile ]]; then
    perf_pid=$server_pid
    server_pid=""
    for ((i = 0; i < 100; i++)); do
      server_pid=$(cat "/proc/$perf_pid/task/$perf_pid/children" 2>/dev/null) || true
      server_pid=${server_pid// /}
      [[ -z $server_pid ]] || break
      sleep 0.05
    done
    [[ -n $server_pid ]] || die "ids-server did not start under perf"
  fi
  watch_run "$server_pid" "$log" "$topic" ids-server >"$run_dir/$tag.figures"
  stop_pid "$server_pid" ids-server "$stop_timeout_s"
  server_pid=""
  # perf ends with the service and then writes its data.
  stop_pid "$perf_pid" perf "$stop_timeout_s" INT
  perf_pid=""
  grep -q "Done server!" "$log" || say "ids-server ($tag) did not log \"Done server!\""
  # What the output takes on the broker: its log segments, batch headers included.
  cat "$kafka_dir"/data/"$topic"-*/*.log | wc -c >"$run_dir/$tag.bytes"
  errors=$((errors + $(grep -c 'ERROR' "$log" || true)))
}

# run_baseline TAG GUARANTEE: one run of the baseline into topic ids-bench-TAG-<run id>.
run_baseline() {
  local tag=$1 topic=ids-bench-$1-$run_id log=$run_dir/$1.log
  scripts/kafka/kafka.sh topic create "$topic" "$partitions" --dir "$kafka_dir" >/dev/null
  setsid "$bin/ids-bench-baseline" --brokers "$broker" "${tls[@]}" --input "$host_topic" \
    --output "$topic" --group "ids-bench-$tag-$run_id" --guarantee "$2" \
    --linger-ms "$linger_ms" --batch-size "$batch_size" \
    --value-file "$run_dir/sample.json" >"$log" 2>&1 &
  baseline_pid=$!
  watch_run "$baseline_pid" "$log" "$topic" ids-bench-baseline >"$run_dir/$tag.figures"
  stop_pid "$baseline_pid" ids-bench-baseline "$stop_timeout_s"
  baseline_pid=""
}

errors=0
step "Warm-up: ids-server, unmeasured (log: ${run_dir#"$repo"/}/warmup.log)"
if ((perf)); then run_service warmup perf; else run_service warmup; fi
warmup=$(<"$run_dir/warmup.figures")
say "$warmup"
# The baseline writes a record of the service, as it is, for every alert.
"$bin/ids-topic-read" --brokers "$broker" "${tls[@]}" --topic "ids-bench-warmup-$run_id" \
  --count 1 --timeout 10 >"$run_dir/sample.jsonl" || die "cannot read a record of the warm-up"
head -n 1 "$run_dir/sample.jsonl" | tr -d '\n' >"$run_dir/sample.json"
sample_bytes=$(stat -c %s "$run_dir/sample.json")

services=()
baselines=()
acks1s=()
for ((r = 1; r <= runs; r++)); do
  if ((r % 2)); then
    step "Round $r of $runs: service, baseline, acks1"
    run_service "service$r"
    run_baseline "baseline$r" delivery
    run_baseline "acks1-$r" acks1
  else
    step "Round $r of $runs: acks1, baseline, service"
    run_baseline "acks1-$r" acks1
    run_baseline "baseline$r" delivery
    run_service "service$r"
  fi
  services+=("$(<"$run_dir/service$r.figures")")
  baselines+=("$(<"$run_dir/baseline$r.figures")")
  acks1s+=("$(<"$run_dir/acks1-$r.figures")")
  say "service:  ${services[-1]}"
  say "baseline: ${baselines[-1]}"
  say "acks1:    ${acks1s[-1]}"
done
# The stand-ins say how often they were asked when they stop.
stop_pid "$druid_pid" druid-standin "$standin_timeout_s"
druid_pid=""
queries=$(sed -n 's/.*stopped after \([0-9]*\) queries.*/\1/p' "$run_dir/druid-standin.log")

# One line per round: wall, CPU, peak and CPU in librdkafka's threads of the service, the
# baseline and acks1.
pairs=$(for ((r = 0; r < runs; r++)); do
  for f in "${services[r]}" "${baselines[r]}" "${acks1s[r]}"; do
    printf '%s %s %s %s ' "$(field "$f" wall_s)" "$(field "$f" cpu_s)" \
      "$(field "$f" peak_rss_mib)" "$(field "$f" client_cpu_s)"
  done
  echo
done)

report=$(
  awk -v n="$expected" '
  function sorted(a, k, b,   i, j, t) {
    for (i = 1; i <= k; i++) b[i] = a[i]
    for (i = 2; i <= k; i++) {
      for (j = i; j > 1 && b[j - 1] > b[j]; j--) { t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
    }
  }
  function median(a, k,   b) {
    sorted(a, k, b)
    return k % 2 ? b[(k + 1) / 2] : (b[k / 2] + b[k / 2 + 1]) / 2
  }
  # The median, then the lowest and highest value in brackets.
  function spread(a, k, form,   b) {
    sorted(a, k, b)
    return sprintf(form " (" form "-" form ")", median(a, k), b[1], b[k])
  }
  {
    k++
    for (s = 0; s < 3; s++) {
      w[s, k] = $(4 * s + 1); c[s, k] = $(4 * s + 2); m[s, k] = $(4 * s + 3)
      rate[s, k] = n / w[s, k]; cpu[s, k] = c[s, k] * 1e6 / n; lib[s, k] = $(4 * s + 4) * 1e6 / n
    }
    printf "round %d: ids-server %6.0f alerts/s, %5.2f us CPU per alert;", k, rate[0, k], cpu[0, k]
    printf " baseline %6.0f, %5.2f us; acks1 %6.0f, %5.2f us\n", rate[1, k], cpu[1, k], rate[2, k],
      cpu[2, k]
  }
  END {
    split("ids-server baseline acks1", name, " ")
    printf "\nmedians of %d runs of each side, lowest-highest in brackets\n", k
    for (s = 0; s < 3; s++) {
      for (i = 1; i <= k; i++) {
        a_w[i] = w[s, i]; a_c[i] = c[s, i]; a_m[i] = m[s, i]; a_r[i] = rate[s, i]
        a_u[i] = cpu[s, i]; a_l[i] = lib[s, i]; a_o[i] = cpu[s, i] - lib[s, i]
      }
      printf "%-11s alerts/s %s, CPU per alert (us) %s, wall (s) %s, CPU (s) %s, peak (MiB) %s\n",
        name[s + 1], spread(a_r, k, "%.0f"), spread(a_u, k, "%.2f"), spread(a_w, k, "%.3f"),
        spread(a_c, k, "%.2f"), spread(a_m, k, "%.0f")
      printf "%-11s CPU per alert (us) in librdkafka threads %s, in its own threads %s\n", "",
        spread(a_l, k, "%.2f"), spread(a_o, k, "%.2f")
    }
    printf "\nratios over rounds, median (lowest-highest)\n"
    for (s = 1; s < 3; s++) {
      for (i = 1; i <= k; i++) { tr[i] = w[s, i] / w[0, i]; cr[i] = cpu[0, i] / cpu[s, i] }
      printf "service/%-8s throughput %s, CPU per alert %s\n", name[s + 1], spread(tr, k, "%.2f"),
        spread(cr, k, "%.2f")
    }
  }' <<<"$pairs"
)
results=$results_dir/$(date +%Y-%m-%d_%H%M%S).txt
{
  echo "ids-server end-to-end benchmark, $(date -Is), run $run_id"
  echo "host $(hostname), $(nproc) cores, load average at start $load"
  echo "$batches batches x $alerts alerts = $expected alerts; topics of $partitions partitions;" \
    "output record $sample_bytes bytes; Kafka over $transport"
  echo "ids-server: ${IDS_BENCH_SERVER:-$bin/ids-server}"
  echo "producer: compression $compression, lingerMs $linger_ms, batchSize $batch_size"
  echo "ids-server output on the broker's disk ($compression):" \
    "$(($(<"$run_dir/warmup.bytes") / expected)) bytes per alert"
  echo "ids-server: 1 worker, cache 10000/3600 s, log INFO; $errors ERROR lines and" \
    "${queries:-?} Druid queries over all its runs"
  echo "baseline: the service's Kafka work (acks all, idempotence, a report per record, offsets" \
    "after delivery, in-flight bound), batch decoded, one record per alert; acks1: the former" \
    "yardstick (acks 1, failure reports only, offsets as read)"
  echo "warm-up (unmeasured): $warmup"
  for ((r = 0; r < runs; r++)); do
    echo "round $((r + 1)): ids-server: ${services[r]}"
    echo "round $((r + 1)): baseline:   ${baselines[r]}"
    echo "round $((r + 1)): acks1:      ${acks1s[r]}"
  done
  echo
  echo "$report"
} >"$results"

step "Results (also in ${results#"$repo"/})"
cat "$results"

if ((perf)); then
  step "Profile of ids-server (${run_dir#"$repo"/}/perf.data; also in perf-top.txt there)"
  perf_report=(perf report -i "$run_dir/perf.data" --stdio --percent-limit 1 -g none)
  {
    echo "-- own time, by function"
    "${perf_report[@]}" --no-children --fields overhead,dso,sym 2>/dev/null | grep -v -e '^#' -e '^$' |
      sed 's/ *$//' | head -n 25 || true
    echo "-- time with callees, service functions"
    "${perf_report[@]}" --children --sort sym 2>/dev/null | grep 'ids::' | sed 's/ *$//' |
      cut -c 1-140 | head -n 25 || true
  } | tee "$run_dir/perf-top.txt"
fi
