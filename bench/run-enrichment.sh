#!/usr/bin/env bash
# Throughput of ids-server's address enrichment against Druid's pace, on the local Kafka broker.
#
#   bench/run-enrichment.sh [--pools LIST] [--latencies LIST] [--variants LIST]
#                           [--alerts-per-batch M] [--batches N] [--cell-timeout S] [--real-druid]
#
#   --pools LIST          address pools, rows of the table (owned,internet,cold):
#                           owned     10.1.0.11,10.1.0.21,10.1.0.31, each owned by a compute of the
#                                     batches' site (cache hits after the first lookups)
#                           internet  203.0.113.0/24, owned by no compute
#                           cold      10.0.0.0/16, mostly owned by none, hardly ever repeated
#   --latencies LIST      delays of every Druid stand-in answer in ms, columns (0,2,10)
#   --variants LIST       service settings, columns (defaults,both):
#                           defaults  the service's defaults
#                           both      druid.batchLookups: true and cache.unknownTtl: 300
#   --alerts-per-batch M  alerts per batch (20)
#   --batches N           batches per pool (1000)
#   --cell-timeout S      limit for each cell's start-up and for all its records (120); a cell
#                         that runs out shows "timeout (R done in S s)" and the rate so far
#   --real-druid          the real local Druid (scripts/druid/druid.sh) in place of the stand-in,
#                         without latency columns; its inventory is replaced by the demo one
#
# One run: builds what it needs (release preset, build/), starts the broker unless one runs
# (scripts/kafka/kafka.sh; a broker already running is used and left running), and preloads each
# pool's N batches of M edge alerts of one site into a fresh host topic of 4 partitions (both
# addresses drawn from the pool). Then, for each cell (pool x latency x variant): a Druid stand-in
# over HTTPS serving scripts/demo/inventory.json with that latency (or the real Druid), and
# ids-server with one worker, cache on (10000 entries, 3600 s), log INFO, a fresh group, its admin
# endpoint on, until all N*M records are on a fresh output topic. ids-bench-watch times it from
# the first "Setup consuming session claim" line to the last record. Druid queries are the sum of
# ids_druid_requests_total from the service's /metrics, read right then. Prints a markdown table
# of alerts/s and Druid queries per 1,000 alerts, and writes it with each cell's figures to
# bench/results/<date-time>-enrichment.txt. Logs and configurations: var/bench/<run id>/<cell>/.
#
# Overrides, all optional:
#   IDS_BENCH_BUILD_DIR   build here with plain CMake instead of the release preset (build/)
#   IDS_BENCH_SERVER      the ids-server binary to measure (an older build, say); the tools and
#                         stand-ins still come from the build directory
#   IDS_KAFKA_DIR         broker directory (default var/kafka)
#   IDS_DRUID_DIR         real Druid directory (default var/druid)
#   IDS_BENCH_KAFKA_PORTS "PLAIN TLS CONTROLLER" ports of a broker started here (19092 19093 19094)
#   IDS_BENCH_PORTS       "DRUID SITES ZONE ADMIN" ports of the stand-ins and of the service's
#                         admin endpoint (19290 19291 19292 19293)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

pools=owned,internet,cold
latencies=0,2,10
variants=defaults,both
alerts=20
batches=1000
cell_timeout_s=120
real_druid=0
usage() {
  sed -n '4,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --pools) pools=${2:?--pools needs a value} && shift ;;
    --latencies) latencies=${2:?--latencies needs a value} && shift ;;
    --variants) variants=${2:?--variants needs a value} && shift ;;
    --alerts-per-batch) alerts=${2:?--alerts-per-batch needs a value} && shift ;;
    --batches) batches=${2:?--batches needs a value} && shift ;;
    --cell-timeout) cell_timeout_s=${2:?--cell-timeout needs a value} && shift ;;
    --real-druid) real_druid=1 ;;
    *) usage ;;
  esac
  shift
done
for n in "$batches" "$alerts" "$cell_timeout_s"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || usage
done
IFS=, read -r -a pool_list <<<"$pools"
IFS=, read -r -a latency_list <<<"$latencies"
IFS=, read -r -a variant_list <<<"$variants"
((${#pool_list[@]} && ${#latency_list[@]} && ${#variant_list[@]})) || usage
for p in "${pool_list[@]}"; do [[ $p =~ ^(owned|internet|cold)$ ]] || usage; done
for l in "${latency_list[@]}"; do [[ $l =~ ^(0|[1-9][0-9]*)$ ]] || usage; done
for v in "${variant_list[@]}"; do [[ $v =~ ^(defaults|both)$ ]] || usage; done
if ((real_druid)); then
  latency_list=(real)
fi
expected=$((batches * alerts))

kafka_dir=${IDS_KAFKA_DIR:-$repo/var/kafka}
druid_dir=${IDS_DRUID_DIR:-$repo/var/druid}
read -r kafka_port kafka_tls_port kafka_controller_port \
  <<<"${IDS_BENCH_KAFKA_PORTS:-19092 19093 19094}"
read -r druid_port sites_port zone_port admin_port <<<"${IDS_BENCH_PORTS:-19290 19291 19292 19293}"

run_id=$(date +%Y%m%d-%H%M%S)-$$
run_dir=$repo/var/bench/$run_id
results_dir=$repo/bench/results
partitions=4
inventory=$repo/scripts/demo/inventory.json
# The handled transport node of the demo and the site of every batch; the owned pool's addresses
# belong to three computes of that site in the demo inventory.
tn=0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11
site=3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13
declare -A pool_ips=(
  [owned]=10.1.0.11,10.1.0.21,10.1.0.31
  [internet]=203.0.113.0/24
  [cold]=10.0.0.0/16
)
declare -A variant_names=([defaults]=defaults [both]="both on")

stop_timeout_s=30
standin_timeout_s=10

kafka_ours=0
druid_ours=0
druid_pid=""
sites_pid=""
server_pid=""

script_name=run-enrichment.sh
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
  stop_pid "$druid_pid" druid-standin "$standin_timeout_s"
  stop_pid "$sites_pid" sites-standin "$standin_timeout_s"
  if ((druid_ours)); then
    scripts/druid/druid.sh stop --dir "$druid_dir" || true
  fi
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


# metric_sum NAME FILE [LABEL]: sum of the series of metric NAME in a Prometheus exposition file
# (those with LABEL, e.g. outcome="error", when given); "?" without the file.
metric_sum() {
  [[ -s $2 ]] || {
    echo "?"
    return
  }
  awk -v name="$1" -v label="${3:-}" '
    index($0, name "{") != 1 && index($0, name " ") != 1 { next }
    label == "" || index($0, label) { s += $NF }
    END { printf "%.0f\n", s }' "$2"
}

mkdir -p "$run_dir" "$results_dir"
targets=(ids-server ids-alert-gen druid-standin sites-standin ids-bench-watch)
step "Building ${targets[*]} (log: ${run_dir#"$repo"/}/build.log)"
build_targets "$run_dir" "${targets[@]}"
server=${IDS_BENCH_SERVER:-$bin/ids-server}

step "Kafka"
start_kafka "$kafka_dir" "$kafka_port" "$kafka_tls_port" "$kafka_controller_port"
certs=$IDS_KAFKA_CERTS
broker=$IDS_KAFKA_TLS_BOOTSTRAP
tls=(--ca "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client.key")
say "broker $broker (mutual TLS)"

if ((real_druid)); then
  step "Real Druid (${druid_dir#"$repo"/})"
  if ! scripts/druid/druid.sh status --dir "$druid_dir" >/dev/null 2>&1; then
    druid_ours=1
  fi
  druid_env=$(scripts/druid/druid.sh start --dir "$druid_dir") || die "Druid did not start"
  eval "$druid_env"
  scripts/druid/druid.sh load "$inventory" --dir "$druid_dir" ||
    die "cannot load $inventory into Druid"
  druid_url=$IDS_DRUID_URL
  druid_ca=$IDS_DRUID_CA
  say "Druid $druid_url, loaded with ${inventory#"$repo"/}"
else
  druid_url=https://127.0.0.1:$druid_port
  druid_ca=$certs/ca.pem
fi

step "Preloading $batches batches of $alerts alerts per pool"
declare -A host_topics
for pool in "${pool_list[@]}"; do
  host_topics[$pool]=ids-bench-enrich-$pool-$run_id
  scripts/kafka/kafka.sh topic create "${host_topics[$pool]}" "$partitions" --dir "$kafka_dir"
  "$bin/ids-alert-gen" --brokers "$broker" "${tls[@]}" --topic "${host_topics[$pool]}" \
    --batches "$batches" --alerts "$alerts" --ips "${pool_ips[$pool]}" --sites "$site" \
    --tn "$tn" --source edge --seed 1 --timeout 120
done

step "Starting the sites stand-in"
ports=("$sites_port" "$zone_port" "$admin_port")
((real_druid)) || ports+=("$druid_port")
for port in "${ports[@]}"; do
  if port_taken "$port"; then
    die "port $port on 127.0.0.1 is taken; choose others with" \
      "IDS_BENCH_PORTS=\"DRUID SITES ZONE ADMIN\""
  fi
done
setsid "$bin/sites-standin" --port "$sites_port" --cert "$certs/server.pem" \
  --key "$certs/server.key" --client-ca "$certs/ca.pem" --base-path /api/v1 \
  --site-id "$site" --zone bench-zone-1a --zone-port "$zone_port" \
  >"$run_dir/sites-standin.log" 2>&1 &
sites_pid=$!
wait_for_line "$run_dir/sites-standin.log" "availability-zone stand-in listening" "$sites_pid" \
  "$standin_timeout_s" sites-standin

load=$(cut -d' ' -f1-3 /proc/loadavg)
# The service is measured as built from the working tree, local changes included.
revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || revision+=" with local changes"
declare -A cells
details=()

# Runs one cell; sets cells[pool|latency|variant] to its table entry and adds a details line.
run_cell() {
  local pool=$1 latency=$2 variant=$3
  local cell=$pool-real-$variant
  [[ $latency == real ]] || cell=$pool-${latency}ms-$variant
  local dir=$run_dir/$cell
  local out_topic=ids-bench-enriched-$cell-$run_id
  mkdir -p "$dir"
  step "Cell $cell (logs: ${dir#"$repo"/})"
  scripts/kafka/kafka.sh topic create "$out_topic" "$partitions" --dir "$kafka_dir"

  if [[ $latency != real ]]; then
    setsid "$bin/druid-standin" --inventory "$inventory" --port "$druid_port" \
      --cert "$certs/server.pem" --key "$certs/server.key" --latency-ms "$latency" \
      >"$dir/druid-standin.log" 2>&1 &
    druid_pid=$!
    wait_for_line "$dir/druid-standin.log" "listening on" "$druid_pid" "$standin_timeout_s" \
      druid-standin
  fi

  local druid_extra="" cache_extra=""
  if [[ $variant == both ]]; then
    druid_extra="  batchLookups: true"
    cache_extra="  unknownTtl: 300"
  fi
  cat >"$dir/ids_config.yaml" <<EOF
kafka:
  broker: "$broker"
  sslEnabled: true
  sslKeyFile: "$certs/client.key"
  sslCertificateFile: "$certs/client.pem"
  sslTruststoreFile: "$certs/ca.pem"
  topics:
    hostTopic: ${host_topics[$pool]}
    druidTopic: $out_topic
  consumer:
    timeout: 10000
    groupId: ids-bench-enrich-$cell-$run_id
    retry: 5
druid:
  url: "$druid_url"
  endpoint: druid/v2
  caPath: "$druid_ca"
  queryContextId: ids-bench
$druid_extra
cache:
  enabled: true
  size: 10000
  ttl: 3600
$cache_extra
log:
  level: INFO
server:
  numThread: 1
  eventTimeToleranceInSec: 60
  adminPort: $admin_port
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
  echo "[\"$tn\"]" >"$dir/filter_hosts.json"

  IDS_SERVER_CONFIG_DIR=$dir IDS_SERVER_CONFIG_NAME=ids_config \
    FILTER_HOSTS_FILE=$dir/filter_hosts.json \
    setsid "$server" >"$dir/ids-server.log" 2>"$dir/ids-server-rest.log" &
  server_pid=$!
  local line status=0
  line=$("$bin/ids-bench-watch" --pid "$server_pid" --log "$dir/ids-server.log" \
    --brokers "$broker" "${tls[@]}" --topic "$out_topic" --target "$expected" \
    --timeout "$cell_timeout_s") || status=$?
  if ((status)) && { [[ -z $line ]] || ! alive "$server_pid"; }; then
    tail -n 20 "$dir/ids-server.log" >&2
    die "ids-server failed in cell $cell (${line:-no figures}; log: $dir/ids-server.log)"
  fi
  # Read before the stop, while the counts still match the records out.
  curl -sf --max-time 5 "http://127.0.0.1:$admin_port/metrics" >"$dir/metrics.txt" ||
    say "cannot read the metrics of ids-server"
  stop_pid "$server_pid" ids-server "$stop_timeout_s"
  server_pid=""
  local standin_queries=""
  if [[ -n $druid_pid ]]; then
    stop_pid "$druid_pid" druid-standin "$standin_timeout_s"
    druid_pid=""
    standin_queries=$(sed -n 's/.*stopped after \([0-9]*\) queries.*/\1/p' "$dir/druid-standin.log")
  fi

  local records wall queries failed attempts hits misses errors
  records=$(field "$line" records)
  wall=$(field "$line" wall_s)
  queries=$(metric_sum ids_druid_requests_total "$dir/metrics.txt")
  failed=$(metric_sum ids_druid_requests_total "$dir/metrics.txt" 'outcome="error"')
  attempts=$(metric_sum ids_druid_request_attempts_total "$dir/metrics.txt")
  hits=$(metric_sum ids_cache_hits_total "$dir/metrics.txt")
  misses=$(metric_sum ids_cache_misses_total "$dir/metrics.txt")
  errors=$(grep -c 'ERROR' "$dir/ids-server.log") || errors=0

  local entry
  entry=$(awk -v n="$records" -v w="$wall" -v q="$queries" -v done_all=$((!status)) '
    function num(v) {
      return v >= 100 ? sprintf("%.0f", v) : v >= 10 ? sprintf("%.1f", v) : sprintf("%.2f", v)
    }
    BEGIN {
      rate = (w > 0 ? n / w : 0)
      per_k = (q == "?" ? "?" : (n > 0 ? num(q * 1000 / n) : "-"))
      text = sprintf("%s/s, %s q/1k", num(rate), per_k)
      if (!done_all) text = sprintf("timeout (%d done in %.0f s) %s", n, w, text)
      print text
    }')
  cells["$pool|$latency|$variant"]=$entry
  local detail="$cell: $line; druid_queries=$queries druid_errors=$failed attempts=$attempts"
  detail+=" standin_queries=${standin_queries:--} cache_hits=$hits cache_misses=$misses;"
  details+=("$detail $errors ERROR lines")
  say "$entry"
}

for latency in "${latency_list[@]}"; do
  for pool in "${pool_list[@]}"; do
    for variant in "${variant_list[@]}"; do
      run_cell "$pool" "$latency" "$variant"
    done
  done
done

# Columns: latency x variant; rows: pools.
table=$(
  header="| pool |"
  rule="|---|"
  for latency in "${latency_list[@]}"; do
    for variant in "${variant_list[@]}"; do
      if [[ $latency == real ]]; then
        header+=" real Druid, ${variant_names[$variant]} |"
      else
        header+=" ${latency} ms, ${variant_names[$variant]} |"
      fi
      rule+="---|"
    done
  done
  echo "$header"
  echo "$rule"
  for pool in "${pool_list[@]}"; do
    row="| $pool (${pool_ips[$pool]}) |"
    for latency in "${latency_list[@]}"; do
      for variant in "${variant_list[@]}"; do
        row+=" ${cells[$pool|$latency|$variant]} |"
      done
    done
    echo "$row"
  done
)

if ((real_druid)); then
  druid_text="real Druid at $druid_url"
else
  druid_text="Druid stand-in over HTTPS, answers delayed by the column's latency"
fi
results=$results_dir/$(date +%Y-%m-%d_%H%M%S)-enrichment.txt
{
  echo "ids-server enrichment benchmark, $(date -Is), run $run_id"
  echo "host $(hostname), $(nproc) cores, load average at start $load; source $revision"
  echo "$batches batches x $alerts edge alerts = $expected alerts per cell, site $site;" \
    "topics of $partitions partitions; Kafka over mutual TLS"
  echo "ids-server: 1 worker, cache 10000/3600 s, log INFO; $druid_text;" \
    "inventory ${inventory#"$repo"/}; cell limit $cell_timeout_s s"
  echo "variants: defaults; both on = druid.batchLookups: true, cache.unknownTtl: 300"
  echo "alerts/s from the first partition claim to the last record out; q/1k = Druid queries" \
    "(ids_druid_requests_total) per 1,000 alerts out"
  echo
  printf '%s\n' "${details[@]}"
  echo
  echo "$table"
} >"$results"

step "Results (also in ${results#"$repo"/})"
cat "$results"
