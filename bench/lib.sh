# What the benchmark scripts share; sourced after scripts/lib/processes.sh.

# build_targets RUN_DIR TARGET...: builds TARGETs with the release preset (build/), or with plain
# CMake in $IDS_BENCH_BUILD_DIR when set, with $IDS_BENCH_JOBS jobs (2); the log goes to
# RUN_DIR/build.log. Sets build_dir and bin.
build_targets() {
  local run_dir=$1
  shift
  local jobs=${IDS_BENCH_JOBS:-2} configure build
  if [[ -n ${IDS_BENCH_BUILD_DIR:-} ]]; then
    build_dir=$IDS_BENCH_BUILD_DIR
    configure=(cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    build=(cmake --build "$build_dir" -j"$jobs" --target "$@")
  else
    build_dir=$repo/build
    configure=(cmake --preset release)
    build=(cmake --build --preset release -j"$jobs" --target "$@")
  fi
  if ! { "${configure[@]}" && "${build[@]}"; } >"$run_dir/build.log" 2>&1; then
    tail -n 40 "$run_dir/build.log" >&2
    die "build failed (log: $run_dir/build.log)"
  fi
  bin=$build_dir/bin
}

# delete_run_topics: deletes the topics of this run (ids-bench-*-<run id>) from the broker, which
# would otherwise keep every run's output: a few GB per benchmark. Uses kafka_dir and run_id.
delete_run_topics() {
  scripts/kafka/kafka.sh status --dir "$kafka_dir" >/dev/null 2>&1 || return 0
  scripts/kafka/kafka.sh topic delete "ids-bench-.*-$run_id" --dir "$kafka_dir" >/dev/null 2>&1 ||
    say "could not delete the topics of run $run_id"
}

# field LINE KEY: the value of KEY in a line of key=value pairs.
field() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<<"$1"; }

# service_config FILE TAG HOST_TOPIC SSL_ENABLED PRODUCER_BLOCK: writes to FILE the configuration
# of ids-server for run TAG: one worker, cache on, log INFO, against the stand-ins, reading
# HOST_TOPIC with its own group into its own output topic ids-bench-TAG-<run id>. PRODUCER_BLOCK
# is the text of the `kafka.producer` block (or empty). Uses broker, certs, run_id, druid_port,
# sites_port and zone_port.
service_config() {
  local file=$1 tag=$2 input=$3 ssl=$4 producer=$5
  cat >"$file" <<YAML
kafka:
  broker: "$broker"
  sslEnabled: $ssl
  sslKeyFile: "$certs/client.key"
  sslCertificateFile: "$certs/client.pem"
  sslTruststoreFile: "$certs/ca.pem"
  topics:
    hostTopic: $input
    druidTopic: ids-bench-$tag-$run_id
$producer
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
YAML
}

# start_standins: starts the Druid stand-in (the demo inventory) and the sites stand-in (site
# $site, zone bench-zone-1a) on druid_port, sites_port and zone_port, with the broker's
# certificates, logging into run_dir; sets druid_pid and sites_pid once they listen.
start_standins() {
  local port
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
  wait_for_line "$run_dir/sites-standin.log" "availability-zone stand-in listening" \
    "$sites_pid" "$standin_timeout_s" sites-standin
}
