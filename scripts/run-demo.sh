#!/usr/bin/env bash
# Runs ids-server end to end on this machine: installs what is missing, builds, starts a local
# Kafka (mutual TLS), a Druid stand-in serving scripts/demo/inventory.json and a sites stand-in,
# writes a configuration and a host filter into var/demo/, starts ids-server, writes sample alert
# batches to the host topic and shows the enriched records arriving on the druid topic. ids-server
# then keeps running with its log shown until Ctrl-C, which stops everything the script started.
#
#   scripts/run-demo.sh
#
# Logs and generated files: var/demo/. Overrides, all optional:
#   IDS_DEMO_BUILD_DIR   build here with plain CMake instead of the release preset (build/)
#   IDS_DEMO_DIR         instead of var/demo
#   IDS_KAFKA_DIR        broker directory (default var/kafka); a broker already running there is
#                        used and left running
#   IDS_DEMO_KAFKA_PORTS "PLAIN TLS CONTROLLER" ports of a broker started here (19092 19093 19094)
#   IDS_DEMO_PORTS       "DRUID SITES ZONE" ports of the stand-ins (19180 19181 19182)
#   IDS_DEMO_ADMIN_PORT  the service's admin endpoint: metrics, liveness, readiness (19464)
#   IDS_DEMO_DRUID       "real": enrich from a local Apache Druid (scripts/druid/druid.sh, about
#                        25 s to start and 1.5 GB) loaded with the same inventory, instead of the
#                        stand-in, and ingest the druid topic into its datasource ids_demo_alerts
#                        with deploy/druid/supervisor.json, then show a Druid SQL answer over the
#                        demo's alerts; a Druid already running is used and left running
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

demo_dir=${IDS_DEMO_DIR:-$repo/var/demo}
kafka_dir=${IDS_KAFKA_DIR:-$repo/var/kafka}
read -r kafka_port kafka_tls_port kafka_controller_port <<<"${IDS_DEMO_KAFKA_PORTS:-19092 19093 19094}"
read -r druid_port sites_port zone_port <<<"${IDS_DEMO_PORTS:-19180 19181 19182}"
admin_port=${IDS_DEMO_ADMIN_PORT:-19464}
druid_mode=${IDS_DEMO_DRUID:-standin}
[[ $druid_mode == standin || $druid_mode == real ]] || {
  echo "IDS_DEMO_DRUID must be 'real' or empty" >&2
  exit 2
}

host_topic=ids-demo-alerts
druid_topic=ids-demo-enriched
# The transport node in the host filter, one that is not, and the two sites of the inventory.
tn_handled=0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11
tn_filtered=9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a
site_a=3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13
site_b=a7e24d90-1b3c-4f68-8e57-0c9d2b6f4e81
# Addresses of the inventory, and one that no compute owns.
demo_ips=10.1.0.11,10.1.0.21,10.1.0.31,10.0.0.5,10.2.0.41,10.2.1.10,192.168.50.10,fd00:a::11,203.0.113.7

server_stop_timeout_s=30
standin_timeout_s=10
session_timeout_s=90
records_timeout_s=60
druid_rows_timeout_s=60
druid_datasource=ids_demo_alerts

started_at=$SECONDS
kafka_ours=0
druid_ours=0
druid_ingesting=0
druid_pid=""
sites_pid=""
server_pid=""
tail_pid=""

script_name=run-demo.sh
# shellcheck source=scripts/lib/processes.sh
source "$repo/scripts/lib/processes.sh"
# shellcheck source=scripts/lib/local_kafka.sh
source "$repo/scripts/lib/local_kafka.sh"

cleanup() {
  local status=$?
  trap '' INT TERM HUP
  echo
  stop_pid "$server_pid" ids-server "$server_stop_timeout_s"
  if [[ -n $tail_pid ]]; then
    # The log follower ends by itself about a second after ids-server, having printed the end.
    sleep 1.2
    stop_pid "$tail_pid" "log follower" 2
  fi
  stop_pid "$sites_pid" sites-standin "$standin_timeout_s"
  stop_pid "$druid_pid" druid-standin "$standin_timeout_s"
  # A supervisor left running would keep a task slot of a Druid that outlives the demo.
  if ((druid_ingesting)); then
    scripts/druid/druid.sh ingest-stop "$druid_datasource" || true
  fi
  if ((kafka_ours)); then
    scripts/kafka/kafka.sh stop --dir "$kafka_dir" || true
  fi
  if ((druid_ours)); then
    scripts/druid/druid.sh stop || true
  fi
  say "stopped everything it started; logs in ${demo_dir#"$repo"/}/"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

step "Installing missing packages"
scripts/install-deps.sh

mkdir -p "$demo_dir"
targets=(ids-server ids-alert-gen ids-topic-read druid-standin sites-standin)
step "Building ${targets[*]} (a first build takes several minutes; log: ${demo_dir#"$repo"/}/build.log)"
if [[ -n ${IDS_DEMO_BUILD_DIR:-} ]]; then
  build_dir=$IDS_DEMO_BUILD_DIR
  configure=(cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  build=(cmake --build "$build_dir" --target "${targets[@]}")
else
  build_dir=$repo/build
  configure=(cmake --preset release)
  build=(cmake --build --preset release --target "${targets[@]}")
fi
build_started=$SECONDS
if ! { "${configure[@]}" && "${build[@]}"; } >"$demo_dir/build.log" 2>&1; then
  tail -n 40 "$demo_dir/build.log" >&2
  die "build failed (log: $demo_dir/build.log)"
fi
say "built in $((SECONDS - build_started))s"
bin=$build_dir/bin

step "Starting Kafka"
start_kafka "$kafka_dir" "$kafka_port" "$kafka_tls_port" "$kafka_controller_port"
certs=$IDS_KAFKA_CERTS
scripts/kafka/kafka.sh topic create "$host_topic" 4 --dir "$kafka_dir"
scripts/kafka/kafka.sh topic create "$druid_topic" 1 --dir "$kafka_dir"
say "broker $IDS_KAFKA_TLS_BOOTSTRAP (mutual TLS), topics $host_topic (4 partitions) and" \
  "$druid_topic (1 partition)"

# The services run in sessions of their own, so that Ctrl-C reaches only this script, which then
# stops them in order: ids-server first, while the services it calls are still there.
if [[ $druid_mode == real ]]; then
  step "Starting a local Apache Druid with scripts/demo/inventory.json"
  scripts/druid/druid.sh status >/dev/null 2>&1 || druid_ours=1
  druid_env=$(scripts/druid/druid.sh start) || die "Druid did not start"
  eval "$druid_env"
  scripts/druid/druid.sh load scripts/demo/inventory.json || die "loading the inventory failed"
  druid_url=$IDS_DRUID_URL
  druid_ca=$IDS_DRUID_CA
  step "Ingesting $druid_topic into the Druid datasource $druid_datasource (deploy/druid/supervisor.json, mutual TLS)"
  druid_ingesting=1
  scripts/druid/druid.sh ingest "$druid_topic" --datasource "$druid_datasource" \
    --bootstrap "$IDS_KAFKA_TLS_BOOTSTRAP" \
    --tls "$certs/client.key" "$certs/client.pem" "$certs/ca.pem" >/dev/null ||
    die "Druid's Kafka ingestion did not start"
fi

step "Starting the stand-ins"
for port in "$druid_port" "$sites_port" "$zone_port"; do
  if port_taken "$port"; then
    die "port $port on 127.0.0.1 is taken; choose others with IDS_DEMO_PORTS=\"DRUID SITES ZONE\""
  fi
done
if [[ $druid_mode == standin ]]; then
  setsid "$bin/druid-standin" --inventory scripts/demo/inventory.json --port "$druid_port" \
    --cert "$certs/server.pem" --key "$certs/server.key" >"$demo_dir/druid-standin.log" 2>&1 &
  druid_pid=$!
  druid_url=https://127.0.0.1:$druid_port
  druid_ca=$certs/ca.pem
fi
setsid "$bin/sites-standin" --port "$sites_port" --cert "$certs/server.pem" --key "$certs/server.key" \
  --client-ca "$certs/ca.pem" --base-path /api/v1 --site-id "$site_a" \
  --zone demo-zone-1a --zone-port "$zone_port" >"$demo_dir/sites-standin.log" 2>&1 &
sites_pid=$!
if [[ $druid_mode == standin ]]; then
  wait_for_line "$demo_dir/druid-standin.log" "listening on" "$druid_pid" "$standin_timeout_s" \
    druid-standin
  cat "$demo_dir/druid-standin.log"
fi
wait_for_line "$demo_dir/sites-standin.log" "availability-zone stand-in listening" "$sites_pid" \
  "$standin_timeout_s" sites-standin
cat "$demo_dir/sites-standin.log"

step "Writing ${demo_dir#"$repo"/}/ids_config.yaml and filter_hosts.json"
sed -e "s|@KAFKA_BROKER@|$IDS_KAFKA_TLS_BOOTSTRAP|g" -e "s|@CERTS@|$certs|g" \
  -e "s|@DRUID_URL@|$druid_url|g" -e "s|@DRUID_CA@|$druid_ca|g" -e "s|@SITES_PORT@|$sites_port|g" \
  -e "s|@ZONE_PORT@|$zone_port|g" -e "s|@ADMIN_PORT@|$admin_port|g" \
  scripts/demo/ids_config.yaml.in >"$demo_dir/ids_config.yaml"
cp scripts/demo/filter_hosts.json "$demo_dir/filter_hosts.json"
say "host filter: $(tr -d '\n' <"$demo_dir/filter_hosts.json")"

step "Starting ids-server (log: ${demo_dir#"$repo"/}/ids-server.log, REST exchanges: ids-server-rest.log)"
since_ms=$(date +%s%3N)
IDS_SERVER_CONFIG_DIR=$demo_dir IDS_SERVER_CONFIG_NAME=ids_config \
  FILTER_HOSTS_FILE=$demo_dir/filter_hosts.json \
  setsid "$bin/ids-server" >"$demo_dir/ids-server.log" 2>"$demo_dir/ids-server-rest.log" &
server_pid=$!
# Both workers hold partitions once two sessions have started.
waited=0
while true; do
  sessions=$(grep -c "Setup consuming session claim" "$demo_dir/ids-server.log" 2>/dev/null) ||
    sessions=0
  ((sessions < 2)) || break
  alive "$server_pid" || {
    tail -n 30 "$demo_dir/ids-server.log" >&2
    die "ids-server exited during start-up (log: $demo_dir/ids-server.log)"
  }
  ((waited < session_timeout_s * 10)) || {
    tail -n 30 "$demo_dir/ids-server.log" >&2
    die "ids-server did not join the consumer group within ${session_timeout_s}s"
  }
  sleep 0.1
  waited=$((waited + 1))
done
say "both workers consume $host_topic"

step "Writing sample alert batches to $host_topic"
gen=("$bin/ids-alert-gen" --brokers "$IDS_KAFKA_TLS_BOOTSTRAP" --ca "$certs/ca.pem"
  --cert "$certs/client.pem" --key "$certs/client.key" --topic "$host_topic" --ips "$demo_ips")
say "2 edge batches of 3 alerts, sites A and B:"
"${gen[@]}" --batches 2 --alerts 3 --source edge --sites "$site_a,$site_b" --tn "$tn_handled" \
  --seed 26
say "1 distributed batch of 2 alerts without a site (default site from the sites service), times in ms:"
"${gen[@]}" --batches 1 --alerts 2 --source distributed --sites none --millis --tn "$tn_handled" \
  --seed 10
say "1 batch of a transport node that the host filter skips:"
"${gen[@]}" --batches 1 --alerts 2 --source edge --sites "$site_a" --tn "$tn_filtered" --seed 3
expected=8

step "Enriched records on $druid_topic (one JSON per line; also in ${demo_dir#"$repo"/}/enriched.jsonl)"
"$bin/ids-topic-read" --brokers "$IDS_KAFKA_TLS_BOOTSTRAP" --ca "$certs/ca.pem" \
  --cert "$certs/client.pem" --key "$certs/client.key" --topic "$druid_topic" \
  --since-ms "$since_ms" --count "$expected" --timeout "$records_timeout_s" \
  >"$demo_dir/enriched.jsonl" || {
  cat "$demo_dir/enriched.jsonl"
  die "not all $expected records arrived; see $demo_dir/ids-server.log"
}
cat "$demo_dir/enriched.jsonl"
echo
python3 - "$demo_dir/enriched.jsonl" <<'EOF'
import json, sys

# Identifiers shortened to their first group; unresolved owners ("IP-" + address) in full.
def short(text):
    return text if text.startswith("IP-") else text[:8]

def owner(record, side):
    return "{} ({}, {})".format(short(record.get(side + "VmUuid", "?")),
                                short(record.get(side + "SiteId", "?")),
                                record.get(side + "ComputeType", "?"))

rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
form = "{:<17} {:<9} {:<14} {:<34} {:<14} {:<34}"
print(form.format("eventSource", "site", "source", "owner (site, kind)", "destination",
                  "owner (site, kind)"))
for r in rows:
    print(form.format(r.get("eventSource", "-"), short(r.get("eventOriginSite", "?")),
                      r.get("sourceIpAddress", "?"), owner(r, "source"),
                      r.get("destinationIpAddress", "?"), owner(r, "destination")))
EOF

if [[ $druid_mode == real ]]; then
  step "Alerts per site and severity in Druid (this demo's alerts, by Druid SQL)"
  # The demo's alert times are whole seconds from about now; earlier runs' rows are older.
  query="SELECT \"eventOriginSite\", \"severity\", COUNT(*) AS alerts FROM \"$druid_datasource\"
WHERE \"__time\" >= MILLIS_TO_TIMESTAMP($((since_ms / 1000)) * 1000) GROUP BY 1, 2 ORDER BY 1, 2"
  echo "$query"
  python3 - "$IDS_DRUID_PLAIN_URL/druid/v2/sql" "$query" "$expected" "$druid_rows_timeout_s" <<'PY' ||
import json, sys, time, urllib.error, urllib.request

url, query, expected, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
started = time.monotonic()
while True:
    request = urllib.request.Request(url, data=json.dumps({"query": query}).encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        rows = json.load(opener.open(request, timeout=30))
    except (urllib.error.URLError, OSError, ValueError):
        rows = None  # SQL knows the datasource only once its first rows are in
    if rows is not None and sum(r["alerts"] for r in rows) >= expected:
        break
    if time.monotonic() - started > timeout:
        sys.exit(f"Druid does not count the {expected} alerts after {timeout:.0f}s: {rows}")
    time.sleep(0.5)
print(f"{'eventOriginSite':<38} {'severity':>8} {'alerts':>6}")
for r in rows:
    print(f"{r['eventOriginSite']:<38} {r['severity']:>8} {r['alerts']:>6}")
print(f"queryable {time.monotonic() - started:.1f}s after the last record reached the druid topic")
PY
    die "the demo's alerts are not in Druid; its logs: ${IDS_DRUID_DIR:-$repo/var/druid}/log"
  say "Druid SQL: POST $IDS_DRUID_PLAIN_URL/druid/v2/sql with {\"query\": \"...\"};" \
    "more queries in deploy/druid/README.md (datasource $druid_datasource)"
fi
say "admin endpoint: http://127.0.0.1:$admin_port/metrics, /healthz and /readyz"
step "Demo ready after $((SECONDS - started_at))s. ids-server keeps running; its log follows. Ctrl-C stops everything."
tail -n +1 -f --pid="$server_pid" "$demo_dir/ids-server.log" &
tail_pid=$!
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
say "ids-server exited on its own with status $server_status"
exit "$server_status"
