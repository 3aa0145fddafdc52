#!/usr/bin/env bash
# A local Apache Druid cluster (ZooKeeper, coordinator acting as overlord, broker, historical,
# indexer) for the tests and the demo.
#
#   druid.sh start [--dir D] [--zk-port P] [--derby-port P] [--coordinator-port P]
#                  [--broker-port P] [--tls-port P] [--historical-port P] [--indexer-port P]
#   druid.sh stop [--dir D]
#   druid.sh status [--dir D]
#   druid.sh load FILE [--dir D]
#   druid.sh ingest TOPIC [--datasource NAME] [--bootstrap HOST:PORT] [--spec FILE]
#                   [--tls KEY CERT CA] [--dir D]
#   druid.sh ingest-stop DATASOURCE [--dir D]
#
# D defaults to $IDS_DRUID_DIR or <repo>/var/druid; ports to 18521 (ZooKeeper), 18527 (Derby),
# 18581 (coordinator and overlord), 18582 (broker), 18585 (broker TLS), 18583 (historical)
# and 18591 (indexer), all on 127.0.0.1. The jars come from Maven Central (pom.xml beside this
# script) into ${IDS_DRUID_HOME:-$HOME/.cache/ids-server/druid-<version>}/libs, once; the Kafka
# ingestion extension (kafka-indexing.pom.xml) into extensions/druid-kafka-indexing-service/libs
# there.
#
# `start` and `status` print the addresses on standard output as shell assignments, so that
# `eval "$(scripts/druid/druid.sh start)"` sets them:
#   IDS_DRUID_URL=https://127.0.0.1:18585        broker over TLS (POST $IDS_DRUID_URL/druid/v2)
#   IDS_DRUID_CA=D/certs/ca.pem                  the CA that signed the broker's certificate
#   IDS_DRUID_PLAIN_URL=http://127.0.0.1:18582   broker without TLS, for debugging
#   IDS_DRUID_COORDINATOR_URL=http://127.0.0.1:18581
# `load FILE` replaces the rows of the datasource vurn2druid_manager_realization_config with
# those of FILE (a JSON array of row objects) and returns once the broker serves exactly them; a
# file identical to the one loaded last returns at once.
# `ingest TOPIC` submits the Kafka supervisor of deploy/druid/supervisor.json (or --spec) for
# TOPIC on the broker at --bootstrap (default $IDS_KAFKA_BOOTSTRAP, else 127.0.0.1:19092):
# plaintext, or TLS with the client key, certificate and CA files given to --tls. It returns once
# the supervisor runs and prints IDS_DRUID_DATASOURCE=NAME. `ingest-stop DATASOURCE` terminates
# that supervisor; the rows read so far stay.
# Progress and errors go to standard error. `start` on a running cluster only reports it; `stop`
# on a stopped one does nothing; `status` exits 1 when the cluster is not running.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

start_timeout_s=120
stop_timeout_s=30
load_timeout_s=120
# Starts, stops and loads wait this long for each other.
lock_timeout_s=300

druid_version=$(sed -n 's:.*<druid.version>\(.*\)</druid.version>.*:\1:p' "$here/pom.xml")
home=${IDS_DRUID_HOME:-$HOME/.cache/ids-server/druid-$druid_version}
libs=$home/libs
kafka_extension=druid-kafka-indexing-service
kafka_extension_home=$home/extensions/$kafka_extension

# Test material only: the keystore protects a throwaway key.
keystore_password=ids-druid-test

# Started in this order, stopped in the reverse one with ZooKeeper last.
druid_services=(coordinator broker historical indexer)

script_name=druid.sh
say_fd=2
# shellcheck source=scripts/lib/processes.sh
source "$repo/scripts/lib/processes.sh"
# shellcheck source=scripts/lib/maven_jars.sh
source "$repo/scripts/lib/maven_jars.sh"

usage() {
  sed -n '4,12p' "$0" | sed 's/^# *//' >&2
  exit 2
}

# Maven's own address of Central, so that the mirror in maven-settings.xml needs none.
central_url() {
  local jar
  jar=$(ls /usr/share/maven/lib/maven-model-builder*.jar 2>/dev/null | head -n 1)
  [[ -n $jar ]] || die "cannot find Maven's maven-model-builder jar"
  python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(
    "org/apache/maven/model/pom-4.0.0.xml").decode())' "$jar" |
    sed -n 's:.*<url>\(.*\)</url>.*:\1:p' | head -n 1
}

parse_dir_and_ports() {
  dir=${IDS_DRUID_DIR:-$repo/var/druid}
  zk_port=18521
  derby_port=18527
  coordinator_port=18581
  broker_port=18582
  tls_port=18585
  historical_port=18583
  indexer_port=18591
  while (($#)); do
    case $1 in
      --dir) dir=${2:?--dir needs a value} ;;
      --zk-port) zk_port=${2:?--zk-port needs a value} ;;
      --derby-port) derby_port=${2:?--derby-port needs a value} ;;
      --coordinator-port) coordinator_port=${2:?--coordinator-port needs a value} ;;
      --broker-port) broker_port=${2:?--broker-port needs a value} ;;
      --tls-port) tls_port=${2:?--tls-port needs a value} ;;
      --historical-port) historical_port=${2:?--historical-port needs a value} ;;
      --indexer-port) indexer_port=${2:?--indexer-port needs a value} ;;
      *) usage ;;
    esac
    shift 2
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
}

# The pid of process $1 (zookeeper or a Druid service) of $dir when it runs, else nothing. A pid
# is only taken for ours when its command line carries this directory's marker and the process
# name, so a reused pid is never signalled.
running_pid() {
  local name=$1 pid cmdline
  [[ -f $dir/pids/$name.pid ]] || return 0
  pid=$(<"$dir/pids/$name.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 0
  if [[ $cmdline == *"-Dids.druid.dir=$dir -Dids.druid.process=$name "* ]]; then
    echo "$pid"
  fi
}

all_names() { echo zookeeper "${druid_services[@]}"; }

# Prints the names of the processes of $dir that run.
running_names() {
  local name
  for name in $(all_names); do
    [[ -n $(running_pid "$name") ]] && echo "$name"
  done
  return 0
}

load_ports() {
  [[ -f $dir/ports ]] || die "no cluster was started in $dir"
  # shellcheck source=/dev/null
  source "$dir/ports"
}

# The addresses of the cluster of $dir, from the ports it was last started with.
print_addresses() {
  load_ports
  echo "IDS_DRUID_URL=https://127.0.0.1:$tls_port"
  echo "IDS_DRUID_CA=$dir/certs/ca.pem"
  echo "IDS_DRUID_PLAIN_URL=http://127.0.0.1:$broker_port"
  echo "IDS_DRUID_COORDINATOR_URL=http://127.0.0.1:$coordinator_port"
}

# The broker's certificate is the test server certificate (127.0.0.1, ::1, localhost); Jetty
# wants it in a key store.
write_certs() {
  "$repo/scripts/gen-test-certs.sh" "$dir/certs"
  if [[ ! -s $dir/certs/broker.p12 || $dir/certs/server.pem -nt $dir/certs/broker.p12 ]]; then
    openssl pkcs12 -export -in "$dir/certs/server.pem" -inkey "$dir/certs/server.key" \
      -name broker -passout "pass:$keystore_password" \
      -out "$dir/certs/broker.p12.tmp"
    mv -f "$dir/certs/broker.p12.tmp" "$dir/certs/broker.p12"
  fi
}

write_config() {
  local conf=$dir/conf name
  write_certs
  mkdir -p "$conf/_common" "$conf/zookeeper" "$dir/log" "$dir/pids" "$dir/tmp" "$dir/data"
  fill() {
    sed -e "s|@DIR@|$dir|g" -e "s|@ZK_PORT@|$zk_port|g" -e "s|@DERBY_PORT@|$derby_port|g" \
      -e "s|@COORDINATOR_PORT@|$coordinator_port|g" -e "s|@BROKER_PORT@|$broker_port|g" \
      -e "s|@TLS_PORT@|$tls_port|g" -e "s|@HISTORICAL_PORT@|$historical_port|g" \
      -e "s|@INDEXER_PORT@|$indexer_port|g" -e "s|@KEYSTORE_PASSWORD@|$keystore_password|g" "$1"
  }
  fill "$here/zoo.cfg.in" >"$conf/zookeeper/zoo.cfg"
  fill "$here/common.runtime.properties.in" >"$conf/_common/common.runtime.properties"
  for name in "${druid_services[@]}"; do
    mkdir -p "$conf/$name"
    fill "$here/$name.runtime.properties.in" >"$conf/$name/runtime.properties"
  done
  # Druid wants each extension in a directory of its own name under druid.extensions.directory.
  mkdir -p "$dir/extensions"
  ln -sfn "$kafka_extension_home/libs" "$dir/extensions/$kafka_extension"
  printf '%s=%s\n' zk_port "$zk_port" derby_port "$derby_port" \
    coordinator_port "$coordinator_port" broker_port "$broker_port" tls_port "$tls_port" \
    historical_port "$historical_port" indexer_port "$indexer_port" >"$dir/ports"
}

# JVM options common to every process: small, fast-starting JVMs on two shared cores, and the
# module openings Druid needs on Java 17.
jvm_common=(
  -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:+ExitOnOutOfMemoryError
  -Duser.timezone=UTC -Dfile.encoding=UTF-8 -Djava.awt.headless=true
  -Djava.util.logging.manager=org.apache.logging.log4j.jul.LogManager
  --add-exports=java.base/jdk.internal.misc=ALL-UNNAMED
  --add-exports=java.base/jdk.internal.ref=ALL-UNNAMED
  --add-opens=java.base/java.nio=ALL-UNNAMED
  --add-opens=java.base/sun.nio.ch=ALL-UNNAMED
  --add-opens=java.base/jdk.internal.ref=ALL-UNNAMED
  --add-opens=java.base/java.io=ALL-UNNAMED
  --add-opens=java.base/java.lang=ALL-UNNAMED
  --add-opens=jdk.management/com.sun.management.internal=ALL-UNNAMED
)

# Starts process $1 in the background with heap $2 and direct memory $3, running main class and
# arguments $4...; records its pid.
launch() {
  local name=$1 heap=$2 direct=$3 pid
  shift 3
  if [[ -f $dir/log/$name.log ]]; then
    mv -f "$dir/log/$name.log" "$dir/log/$name.log.old"
  fi
  (
    cd "$dir"
    # The two markers first: running_pid() recognises the process by them.
    exec setsid java -Dids.druid.dir="$dir" -Dids.druid.process="$name" \
      -Xmx"$heap" -XX:MaxDirectMemorySize="$direct" "${jvm_common[@]}" \
      -Djava.io.tmpdir="$dir/tmp" -Dlog4j.configurationFile="$here/log4j2.xml" \
      -Dderby.stream.error.file="$dir/log/derby.log" \
      -cp "$dir/conf/_common:$dir/conf/$name:$libs/*" "$@" \
      </dev/null >"$dir/log/$name.log" 2>&1 9>&-
  ) &
  pid=$!
  echo "$pid" >"$dir/pids/$name.pid"
  launched+=("$name")
}

launch_druid() {
  launch "$1" "$2" "$3" org.apache.druid.cli.Main server "$1"
}

# Fails the start with the tail of the log of a launched process that exited, after stopping
# the rest.
check_alive() {
  local name
  for name in "${launched[@]}"; do
    if [[ -z $(running_pid "$name") ]]; then
      tail -n 40 "$dir/log/$name.log" >&2 || true
      stop_all
      die "$name exited during start-up (log: $dir/log/$name.log)"
    fi
  done
}

check_deadline() {
  if ((SECONDS - started >= start_timeout_s)); then
    local name
    for name in $(all_names); do
      say "last lines of $name.log:"
      tail -n 10 "$dir/log/$name.log" >&2 || true
    done
    stop_all
    die "cluster not ready after ${start_timeout_s}s: $1 (logs: $dir/log)"
  fi
}

http_ok() {
  curl -fsS --noproxy '*' -m 5 "$@" >/dev/null 2>&1
}

healthy() {
  [[ $(curl -fsS --noproxy '*' -m 5 "http://127.0.0.1:$1/status/health" 2>/dev/null) == true ]]
}

# A native query on the TLS port, trusting only the cluster's CA.
tls_query_ok() {
  local answer
  answer=$(curl -fsS --noproxy '*' -m 10 --cacert "$dir/certs/ca.pem" --capath /dev/null \
    -H 'Content-Type: application/json' -X POST "https://127.0.0.1:$tls_port/druid/v2" \
    -d '{"queryType":"timeBoundary","dataSource":"ids_druid_sh_probe"}' 2>/dev/null) || return 1
  [[ $answer == "[]" ]]
}

cmd_start() {
  parse_dir_and_ports "$@"
  hold_lock "$dir/druid.lock" "$lock_timeout_s"
  local running
  running=$(running_names)
  if [[ $running == "$(all_names | tr ' ' '\n')" ]]; then
    say "cluster already running ($dir)"
    print_addresses
    return 0
  fi
  if [[ -n $running ]]; then
    say "cluster in $dir is partly running ($(echo $running)): stopping it first"
    stop_all
  fi
  command -v java >/dev/null || die "java not found (scripts/install-deps.sh installs it)"
  command -v python3 >/dev/null || die "python3 not found (scripts/install-deps.sh installs it)"
  local p
  for p in "$zk_port" "$derby_port" "$coordinator_port" "$broker_port" "$tls_port" \
    "$historical_port" "$indexer_port"; do
    if port_taken "$p"; then
      die "port $p on 127.0.0.1 is taken by another process"
    fi
  done
  local url
  url=$(central_url)
  [[ -n $url ]] || die "cannot read Central's address from Maven's super POM"
  resolve_jars "$home" "Druid $druid_version" "$here/pom.xml" "$here/maven-settings.xml" -- \
    -s "$here/maven-settings.xml" -Dids.central.url="$url" -f "$here/pom.xml"
  resolve_jars "$kafka_extension_home" "$kafka_extension" "$here/kafka-indexing.pom.xml" \
    "$here/maven-settings.xml" -- \
    -s "$here/maven-settings.xml" -Dids.central.url="$url" -f "$here/kafka-indexing.pom.xml"
  write_config
  # ZooKeeper holds only announcements and leases; stale ones would slow the new processes. The
  # historical's cache is a copy of deep storage, and segments left in it would be served again
  # before the coordinator drops them: the coordinator has it reload what is in use.
  rm -rf "$dir/data/zookeeper" "$dir/data/segment-cache"
  mkdir -p "$dir/data/zookeeper"

  say "starting Druid $druid_version in $dir"
  started=$SECONDS
  launched=()
  launch zookeeper 64m 32m -Dzookeeper.admin.enableServer=false \
    -Dzookeeper.jmx.log4j.disable=true org.apache.zookeeper.server.ZooKeeperServerMain \
    "$dir/conf/zookeeper/zoo.cfg"
  until port_taken "$zk_port"; do
    check_alive
    check_deadline "ZooKeeper does not listen on $zk_port"
    sleep 0.3
  done
  launch_druid coordinator 256m 64m
  launch_druid broker 384m 192m
  launch_druid historical 384m 192m
  launch_druid indexer 512m 192m

  local -A ports=([coordinator]=$coordinator_port [broker]=$broker_port
    [historical]=$historical_port [indexer]=$indexer_port)
  local name waiting
  while :; do
    waiting=
    for name in "${druid_services[@]}"; do
      healthy "${ports[$name]}" || waiting+=" $name"
    done
    [[ -z $waiting ]] && break
    check_alive
    check_deadline "not healthy:$waiting"
    sleep 0.5
  done
  say "all processes healthy after $((SECONDS - started))s"

  local coordinator=http://127.0.0.1:$coordinator_port
  # Ready for loads: overlord leading with the indexer as worker, coordinator leading, broker's
  # view of the historicals initialised.
  until curl -fsS --noproxy '*' -m 5 "$coordinator/druid/indexer/v1/workers" 2>/dev/null |
    grep -q "127.0.0.1:$indexer_port"; do
    check_alive
    check_deadline "the overlord does not list the indexer as a worker"
    sleep 0.5
  done
  until http_ok "$coordinator/druid/coordinator/v1/isLeader"; do
    check_alive
    check_deadline "the coordinator does not lead"
    sleep 0.5
  done
  # One historical: the default two replicas could never be met.
  curl -fsS --noproxy '*' -m 10 -H 'Content-Type: application/json' -X POST \
    "$coordinator/druid/coordinator/v1/rules/_default" \
    -d '[{"type":"loadForever","tieredReplicants":{"_default_tier":1}}]' >/dev/null ||
    say "warning: could not set the default load rule"
  # Overshadowed segments are marked unused at once instead of after 15 minutes of leadership,
  # so that historicals drop the data of earlier loads.
  curl -fsS --noproxy '*' -m 10 -H 'Content-Type: application/json' -X POST \
    "$coordinator/druid/coordinator/v1/config" -d '{"millisToWaitBeforeDeleting":0}' >/dev/null ||
    say "warning: could not set the coordinator's dynamic configuration"
  until curl -fsS --noproxy '*' -m 5 "http://127.0.0.1:$broker_port/druid/broker/v1/loadstatus" \
    2>/dev/null | grep -q '"inventoryInitialized":true'; do
    check_alive
    check_deadline "the broker's view of the cluster is not initialised"
    sleep 0.5
  done
  until tls_query_ok; do
    check_alive
    check_deadline "the broker does not answer queries on https://127.0.0.1:$tls_port"
    sleep 0.5
  done
  # Data loaded before a restart is served again before `start` returns.
  python3 "$here/load.py" --wait-current --timeout $((start_timeout_s - (SECONDS - started))) \
    --coordinator "$coordinator" --broker "http://127.0.0.1:$broker_port" || {
    stop_all
    die "the loaded data is not served again (logs: $dir/log)"
  }
  say "cluster ready after $((SECONDS - started))s"
  print_addresses
}

# SIGTERM to every running process of $dir (ZooKeeper last), SIGKILL after a bounded wait.
stop_all() {
  local name pid
  local -a pids=()
  for name in "${druid_services[@]}"; do
    pid=$(running_pid "$name")
    [[ -n $pid ]] && pids+=("$pid") && kill -TERM "$pid" 2>/dev/null || true
  done
  await_exit "Druid (pids ${pids[*]})" "$stop_timeout_s" "${pids[@]}"
  pid=$(running_pid zookeeper)
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    await_exit "ZooKeeper (pid $pid)" "$stop_timeout_s" "$pid"
  fi
  for name in $(all_names); do
    rm -f "$dir/pids/$name.pid"
  done
}

cmd_stop() {
  parse_dir_and_ports "$@"
  hold_lock "$dir/druid.lock" "$lock_timeout_s"
  local running
  running=$(running_names)
  if [[ -z $running ]]; then
    rm -f "$dir"/pids/*.pid
    say "no cluster running in $dir"
    return 0
  fi
  say "stopping $(echo $running)"
  local started=$SECONDS
  stop_all
  say "stopped after $((SECONDS - started))s"
}

cmd_status() {
  parse_dir_and_ports "$@"
  local running
  running=$(running_names)
  if [[ -z $running ]]; then
    say "no cluster running in $dir"
    return 1
  fi
  if [[ $running != "$(all_names | tr ' ' '\n')" ]]; then
    say "cluster in $dir is partly running ($(echo $running))"
    return 1
  fi
  say "cluster running ($dir)"
  print_addresses
}

cmd_load() {
  (($# >= 1)) || usage
  local file=$1
  shift
  [[ -f $file ]] || die "no such file: $file"
  parse_dir_and_ports "$@"
  # Loads replace each other: one at a time, and never during a start or stop.
  hold_lock "$dir/druid.lock" "$lock_timeout_s"
  [[ $(running_names) == "$(all_names | tr ' ' '\n')" ]] || die "no cluster running in $dir"
  load_ports
  # Tests load the same inventory again and again: a file whose rows are already served is done.
  local digest
  digest=$(sha256sum "$file" | cut -d' ' -f1)
  if [[ -f $dir/loaded.sha256 && $(cat "$dir/loaded.sha256") == "$digest" ]]; then
    say "already serving the rows of $file"
    return 0
  fi
  rm -f "$dir/loaded.sha256"
  python3 "$here/load.py" --file "$file" --timeout "$load_timeout_s" \
    --indexer-log "$dir/log/indexer.log" \
    --coordinator "http://127.0.0.1:$coordinator_port" --broker "http://127.0.0.1:$broker_port"
  echo "$digest" >"$dir/loaded.sha256"
}

require_running() {
  [[ $(running_names) == "$(all_names | tr ' ' '\n')" ]] || die "no cluster running in $dir"
  load_ports
}

cmd_ingest() {
  (($# >= 1)) || usage
  local topic=$1
  shift
  local -a args=(--topic "$topic" --spec "$repo/deploy/druid/supervisor.json"
    --bootstrap "${IDS_KAFKA_BOOTSTRAP:-127.0.0.1:19092}")
  local -a rest=()
  while (($#)); do
    case $1 in
      --datasource | --bootstrap | --spec) args+=("$1" "${2:?$1 needs a value}") && shift 2 ;;
      --tls)
        (($# >= 4)) || die "--tls needs the key, certificate and CA files"
        args+=(--tls "$2" "$3" "$4") && shift 4
        ;;
      *) rest+=("$1") && shift ;;
    esac
  done
  parse_dir_and_ports "${rest[@]}"
  require_running
  python3 "$here/ingest.py" --overlord "http://127.0.0.1:$coordinator_port" "${args[@]}"
}

cmd_ingest_stop() {
  (($# >= 1)) || usage
  local datasource=$1
  shift
  parse_dir_and_ports "$@"
  require_running
  python3 "$here/ingest.py" --overlord "http://127.0.0.1:$coordinator_port" --stop "$datasource"
}

case ${1:-} in
  start) shift && cmd_start "$@" ;;
  stop) shift && cmd_stop "$@" ;;
  status) shift && cmd_status "$@" ;;
  load) shift && cmd_load "$@" ;;
  ingest) shift && cmd_ingest "$@" ;;
  ingest-stop) shift && cmd_ingest_stop "$@" ;;
  *) usage ;;
esac
