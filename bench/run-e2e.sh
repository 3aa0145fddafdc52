#!/usr/bin/env bash
# End-to-end throughput of ids-server on the local Kafka broker, against a Kafka-only baseline.
#
#   bench/run-e2e.sh [--batches N] [--alerts M] [--runs R] [--timeout S] [--perf]
#
#   --batches N   alert batches preloaded into the host topic (10000)
#   --alerts M    alerts per batch (20)
#   --runs R      measured runs of each side; the medians are reported (3)
#   --timeout S   limit for each wait: start-up, all records out (120)
#   --perf        also record a CPU profile of the unmeasured warm-up run of ids-server (perf
#                 record, DWARF call graphs) into the run directory and print its top entries
#
# Builds what it needs (release preset, build/), starts the broker unless one runs
# (scripts/kafka/kafka.sh; a broker already running is used and left running), preloads N
# batches of M edge alerts into a fresh host topic of 4 partitions (both addresses drawn from six
# that the demo inventory resolves in the batches' site, so the cache is warm after the first
# alerts). The two sides, each reading the whole host topic with a fresh group into a fresh
# output topic of its own:
#   - service: ids-server with one worker, cache on (10000 entries, 1 h), log level INFO, against
#     the Druid and sites stand-ins;
#   - baseline: bench/baseline (ids-bench-baseline): the same consumer group settings with a
#     thread per partition, decoding each batch and producing one sample output record of the
#     service per alert with the service's former producer settings (acks 1).
# First an unmeasured warm-up run of the service (it warms the broker's JVM and page cache, and
# gives the baseline its sample record), then R pairs of runs, the order alternating from pair to
# pair (service first in odd pairs, baseline first in even ones), so that neither side always
# meets the broker in the state the other left it in.
# Each run is timed by ids-bench-watch from its first "Setup consuming session claim" line until
# its output topic holds N*M records (wall and CPU time of the process, and its peak resident
# memory: the kernel's VmHWM, from start-up on), then stopped with SIGTERM. Prints every pair,
# then the medians: alerts/s, CPU time per alert and peak resident memory (MiB) of each side, and
# the medians over pairs of the ratios service/baseline of throughput and of CPU per alert; writes
# them to bench/results/<date-time>.txt. Logs and configuration: var/bench/<run id>/.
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
usage() {
  sed -n '4,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --batches) batches=${2:?--batches needs a value} && shift ;;
    --alerts) alerts=${2:?--alerts needs a value} && shift ;;
    --runs) runs=${2:?--runs needs a value} && shift ;;
    --timeout) timeout_s=${2:?--timeout needs a value} && shift ;;
    --perf) perf=1 ;;
    *) usage ;;
  esac
  shift
done
for n in "$batches" "$alerts" "$runs" "$timeout_s"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || usage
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
broker=$IDS_KAFKA_TLS_BOOTSTRAP
tls=(--ca "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client.key")
scripts/kafka/kafka.sh topic create "$host_topic" "$partitions" --dir "$kafka_dir"
say "broker $broker (mutual TLS); host topic $host_topic of $partitions partitions"

step "Preloading $batches batches of $alerts alerts into $host_topic"
"$bin/ids-alert-gen" --brokers "$broker" "${tls[@]}" --topic "$host_topic" --batches "$batches" \
  --alerts "$alerts" --ips "$ips" --sites "$site" --tn "$tn" --source edge --seed 1 \
  --timeout "$timeout_s"

step "Starting the Druid and sites stand-ins"
for port in "$druid_port" "$sites_port" "$zone_port"; do
  if port_taken "$port"; then
    die "port $port on 127.0.0.1 is taken; choose others with IDS_BENCH_PORTS=\"DRUID SITES ZONE\""
  fi
done
setsid "$bin/druid-standin" --inventory scripts/demo/inventory.json --port "$druid_port" \
  --cert "$certs/server.pem" --key "$certs/server.key" >"$run_dir/druid-standin.log" 2>&1 &
druid_pid=$!
setsid "$bin/sites-standin" --port "$sites_port" --cert "$certs/server.pem" \
  --key "$certs/server.key" --client-ca "$certs/ca.pem" --base-path /api/v1 \
  --site-id "$site" --zone bench-zone-1a --zone-port "$zone_port" \
  >"$run_dir/sites-standin.log" 2>&1 &
sites_pid=$!
wait_for_line "$run_dir/druid-standin.log" "listening on" "$druid_pid" "$standin_timeout_s" \
  druid-standin
wait_for_line "$run_dir/sites-standin.log" "availability-zone stand-in listening" "$sites_pid" \
  "$standin_timeout_s" sites-standin

# make_config TAG: the service's configuration of run TAG (its own group and output topic).
make_config() {
  local tag=$1
  cat >"$run_dir/$tag.yaml" <<EOF
kafka:
  broker: "$broker"
  sslEnabled: true
  sslKeyFile: "$certs/client.key"
  sslCertificateFile: "$certs/client.pem"
  sslTruststoreFile: "$certs/ca.pem"
  topics:
    hostTopic: $host_topic
    druidTopic: ids-bench-$tag-$run_id
  consumer:
    timeout: 10000
    groupId: ids-bench-$tag-$run_id
    retry: 5
druid:
  url: "https://127.0.0.1:$druid_port"
  endpoint: druid/v2
  caPath: "$certs/ca.pem"
  queryContextId: ids-bench
cache:
  enabled: true
  size: 10000
  ttl: 3600
log:
  level: INFO
server:
  numThread: 1
  eventTimeToleranceInSec: 60
siteService:
  serviceName: 127.0.0.1
  port: "$sites_port"
  basePath: /api/v1
aws:
  availabilityZone:
    url: "http://127.0.0.1:$zone_port/latest/meta-data/placement/availability-zone"
restClient:
  roleName: ids-server
EOF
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
  errors=$((errors + $(grep -c 'ERROR' "$log" || true)))
}

# run_baseline TAG: one run of the baseline into topic ids-bench-TAG-<run id>.
run_baseline() {
  local tag=$1 topic=ids-bench-$1-$run_id log=$run_dir/$1.log
  scripts/kafka/kafka.sh topic create "$topic" "$partitions" --dir "$kafka_dir" >/dev/null
  setsid "$bin/ids-bench-baseline" --brokers "$broker" "${tls[@]}" --input "$host_topic" \
    --output "$topic" --group "ids-bench-$tag-$run_id" \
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
for ((r = 1; r <= runs; r++)); do
  if ((r % 2)); then
    step "Pair $r of $runs: service, then baseline"
    run_service "service$r"
    run_baseline "baseline$r"
  else
    step "Pair $r of $runs: baseline, then service"
    run_baseline "baseline$r"
    run_service "service$r"
  fi
  services+=("$(<"$run_dir/service$r.figures")")
  baselines+=("$(<"$run_dir/baseline$r.figures")")
  say "service:  ${services[-1]}"
  say "baseline: ${baselines[-1]}"
done
# The stand-ins say how often they were asked when they stop.
stop_pid "$druid_pid" druid-standin "$standin_timeout_s"
druid_pid=""
queries=$(sed -n 's/.*stopped after \([0-9]*\) queries.*/\1/p' "$run_dir/druid-standin.log")

# One line per pair: service wall, CPU, peak; baseline wall, CPU, peak.
pairs=$(for ((r = 0; r < runs; r++)); do
  echo "$(field "${services[r]}" wall_s) $(field "${services[r]}" cpu_s)" \
    "$(field "${services[r]}" peak_rss_mib) $(field "${baselines[r]}" wall_s)" \
    "$(field "${baselines[r]}" cpu_s) $(field "${baselines[r]}" peak_rss_mib)"
done)

report=$(
  awk -v n="$expected" '
  function median(a, k,   i, j, t, b) {
    for (i = 1; i <= k; i++) b[i] = a[i]
    for (i = 2; i <= k; i++) {
      for (j = i; j > 1 && b[j - 1] > b[j]; j--) { t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
    }
    return k % 2 ? b[(k + 1) / 2] : (b[k / 2] + b[k / 2 + 1]) / 2
  }
  {
    k++
    sw[k] = $1; sc[k] = $2; sm[k] = $3; bw[k] = $4; bc[k] = $5; bm[k] = $6
    sr[k] = n / $1; br[k] = n / $4; su[k] = $2 * 1e6 / n; bu[k] = $5 * 1e6 / n
    tr[k] = $4 / $1; cr[k] = su[k] / bu[k]
    printf "pair %d: ids-server %6.0f alerts/s, %5.2f us CPU per alert; baseline %6.0f alerts/s,", k,
      sr[k], su[k], br[k]
    printf " %5.2f us; throughput ratio %.2f, CPU ratio %.2f\n", bu[k], tr[k], cr[k]
  }
  END {
    printf "\nmedians of %d runs of each side\n", k
    printf "%-26s %12s %12s\n", "", "ids-server", "baseline"
    printf "%-26s %12.3f %12.3f\n", "wall time (s)", median(sw, k), median(bw, k)
    printf "%-26s %12.2f %12.2f\n", "CPU time (s)", median(sc, k), median(bc, k)
    printf "%-26s %12.0f %12.0f\n", "alerts/s", median(sr, k), median(br, k)
    printf "%-26s %12.2f %12.2f\n", "CPU per alert (us)", median(su, k), median(bu, k)
    printf "%-26s %12.0f %12.0f\n", "peak resident (MiB)", median(sm, k), median(bm, k)
    printf "\nthroughput service/baseline, median over pairs: %.2f\n", median(tr, k)
    printf "CPU per alert service/baseline, median over pairs: %.2f\n", median(cr, k)
  }' <<<"$pairs"
)
results=$results_dir/$(date +%Y-%m-%d_%H%M%S).txt
{
  echo "ids-server end-to-end benchmark, $(date -Is), run $run_id"
  echo "host $(hostname), $(nproc) cores, load average at start $load"
  echo "$batches batches x $alerts alerts = $expected alerts; topics of $partitions partitions;" \
    "output record $sample_bytes bytes; Kafka over mutual TLS"
  echo "ids-server: ${IDS_BENCH_SERVER:-$bin/ids-server}"
  echo "ids-server: 1 worker, cache 10000/3600 s, log INFO; $errors ERROR lines and" \
    "${queries:-?} Druid queries over all its runs"
  echo "baseline: consumer group, a thread per partition, batch decoded, one record per alert"
  echo "warm-up (unmeasured): $warmup"
  for ((r = 0; r < runs; r++)); do
    echo "pair $((r + 1)): ids-server: ${services[r]}"
    echo "pair $((r + 1)): baseline:   ${baselines[r]}"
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
