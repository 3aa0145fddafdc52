#!/usr/bin/env bash
# A local single-node Apache Kafka broker (KRaft) for the tests, the demo and the benchmark.
#
#   kafka.sh start [--dir D] [--port P] [--tls-port T] [--controller-port C] [--set KEY=VALUE]...
#   kafka.sh stop [--dir D]
#   kafka.sh status [--dir D]
#   kafka.sh topic create NAME PARTITIONS [--dir D]
#   kafka.sh topic delete PATTERN [--dir D]
#
# D defaults to $IDS_KAFKA_DIR or <repo>/var/kafka; ports to 19092 (plaintext), 19093 (mutual
# TLS) and 19094 (controller). Each --set adds a broker setting that wins over
# server.properties.in: a test's own broker without topic auto-creation, say. The jars come from
# Maven Central (pom.xml beside this script) into
# ${IDS_KAFKA_HOME:-$HOME/.cache/ids-server/kafka-<version>}/libs, once.
#
# `start` and `status` print the addresses on standard output as shell assignments, so that
# `eval "$(scripts/kafka/kafka.sh start)"` sets them:
#   IDS_KAFKA_BOOTSTRAP=127.0.0.1:19092       plaintext listener
#   IDS_KAFKA_TLS_BOOTSTRAP=127.0.0.1:19093   TLS listener, client certificate required
#   IDS_KAFKA_CERTS=D/certs                   ca.pem, client.pem, client.key (gen-test-certs.sh)
# Progress and errors go to standard error. `start` on a running broker only reports it; `stop`
# on a stopped one does nothing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

start_timeout_s=90
stop_timeout_s=30
# Starts and stops wait this long for each other.
lock_timeout_s=180

kafka_version=$(sed -n 's:.*<kafka.version>\(.*\)</kafka.version>.*:\1:p' "$here/pom.xml")
home=${IDS_KAFKA_HOME:-$HOME/.cache/ids-server/kafka-$kafka_version}
libs=$home/libs

script_name=kafka.sh
say_fd=2
# shellcheck source=scripts/lib/processes.sh
source "$repo/scripts/lib/processes.sh"
# shellcheck source=scripts/lib/maven_jars.sh
source "$repo/scripts/lib/maven_jars.sh"

usage() {
  sed -n '4,8p' "$0" | sed 's/^# *//' >&2
  exit 2
}

# Runs a Kafka command-line class with a small heap and quiet logging.
kafka_tool() {
  java -Xmx256m -XX:TieredStopAtLevel=1 -Dlog4j2.configurationFile="$here/log4j2.xml" \
    -Dids.kafka.log.level=warn -cp "$libs/*" "$@"
}

parse_dir_and_ports() {
  dir=${IDS_KAFKA_DIR:-$repo/var/kafka}
  port=19092
  tls_port=19093
  controller_port=19094
  settings=()
  while (($#)); do
    case $1 in
      --dir) dir=${2:?--dir needs a value} ;;
      --port) port=${2:?--port needs a value} ;;
      --tls-port) tls_port=${2:?--tls-port needs a value} ;;
      --controller-port) controller_port=${2:?--controller-port needs a value} ;;
      --set) settings+=("${2:?--set needs KEY=VALUE}") ;;
      *) usage ;;
    esac
    shift 2
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
}

# The pid of the broker of $dir when it runs, else nothing. A pid is only taken for ours when its
# command line names this directory's server.properties, so a reused pid is never signalled.
running_pid() {
  local pid
  [[ -f $dir/kafka.pid ]] || return 0
  pid=$(<"$dir/kafka.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "kafka.Kafka $dir/server.properties"; then
    echo "$pid"
  fi
}

# The addresses of the broker of $dir, from the ports it was last started with.
print_addresses() {
  # shellcheck source=/dev/null
  source "$dir/ports"
  echo "IDS_KAFKA_BOOTSTRAP=127.0.0.1:$port"
  echo "IDS_KAFKA_TLS_BOOTSTRAP=127.0.0.1:$tls_port"
  echo "IDS_KAFKA_CERTS=$dir/certs"
}

write_config() {
  "$repo/scripts/gen-test-certs.sh" "$dir/certs"
  cat "$dir/certs/server.key" "$dir/certs/server.pem" >"$dir/certs/broker-keystore.pem"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@TLS_PORT@|$tls_port|g" \
    -e "s|@CONTROLLER_PORT@|$controller_port|g" "$here/server.properties.in" \
    >"$dir/server.properties"
  # The broker reads the properties in order: the last line of a key wins.
  if ((${#settings[@]})); then
    printf '%s\n' "${settings[@]}" >>"$dir/server.properties"
  fi
  printf 'port=%s\ntls_port=%s\ncontroller_port=%s\n' "$port" "$tls_port" "$controller_port" \
    >"$dir/ports"
}

# Formats the log directory once; later starts keep the topics and offsets of earlier runs.
format_storage() {
  [[ -f $dir/data/meta.properties ]] && return 0
  local cluster_id
  cluster_id=$(kafka_tool kafka.tools.StorageTool random-uuid | tail -n 1)
  kafka_tool kafka.tools.StorageTool format -t "$cluster_id" -c "$dir/server.properties" \
    >"$dir/format.log" 2>&1 || {
    cat "$dir/format.log" >&2
    die "formatting $dir/data failed"
  }
}

cmd_start() {
  parse_dir_and_ports "$@"
  hold_lock "$dir/kafka.lock" "$lock_timeout_s"
  local pid
  pid=$(running_pid)
  if [[ -n $pid ]]; then
    say "broker already running (pid $pid, $dir)"
    print_addresses
    return 0
  fi
  command -v java >/dev/null || die "java not found (scripts/install-deps.sh installs it)"
  for p in "$port" "$tls_port" "$controller_port"; do
    if port_taken "$p"; then
      die "port $p on 127.0.0.1 is taken by another process"
    fi
  done
  resolve_jars "$home" "Kafka $kafka_version" "$here/pom.xml" -- -f "$here/pom.xml"
  write_config
  format_storage

  if [[ -f $dir/kafka.log ]]; then
    mv -f "$dir/kafka.log" "$dir/kafka.log.old"
  fi
  say "starting Kafka $kafka_version in $dir"
  local started=$SECONDS
  (
    cd "$dir"
    exec setsid java -Xms256m -Xmx512m -Djava.awt.headless=true \
      -Dlog4j2.configurationFile="$here/log4j2.xml" -cp "$libs/*" \
      kafka.Kafka "$dir/server.properties" </dev/null >"$dir/kafka.log" 2>&1 9>&-
  ) &
  pid=$!
  echo "$pid" >"$dir/kafka.pid"

  until grep -q "Kafka Server started" "$dir/kafka.log" 2>/dev/null && port_taken "$port"; do
    if ! alive "$pid"; then
      tail -n 40 "$dir/kafka.log" >&2
      rm -f "$dir/kafka.pid"
      die "broker exited during start-up (log: $dir/kafka.log)"
    fi
    if ((SECONDS - started >= start_timeout_s)); then
      tail -n 40 "$dir/kafka.log" >&2
      stop_pid "$pid" broker "$stop_timeout_s"
      rm -f "$dir/kafka.pid"
      die "broker not ready after ${start_timeout_s}s (log: $dir/kafka.log)"
    fi
    sleep 0.5
  done
  say "broker ready after $((SECONDS - started))s (pid $pid)"
  print_addresses
}

cmd_stop() {
  parse_dir_and_ports "$@"
  hold_lock "$dir/kafka.lock" "$lock_timeout_s"
  local pid
  pid=$(running_pid)
  if [[ -z $pid ]]; then
    rm -f "$dir/kafka.pid"
    say "no broker running in $dir"
    return 0
  fi
  # SIGTERM lets the broker shut down cleanly.
  stop_pid "$pid" broker "$stop_timeout_s"
  rm -f "$dir/kafka.pid"
  say "stopped"
}

cmd_status() {
  parse_dir_and_ports "$@"
  local pid
  pid=$(running_pid)
  if [[ -z $pid ]]; then
    say "no broker running in $dir"
    return 3
  fi
  say "broker running (pid $pid, $dir)"
  print_addresses
}

# `topic delete` takes a regular expression: every topic whose whole name matches is deleted.
cmd_topic() {
  local action=${1:-} name=${2:-} partitions=${3:-} tool_args
  case $action in
    create)
      [[ $# -ge 3 ]] || usage
      shift 3
      tool_args=(--create --if-not-exists --topic "$name" --partitions "$partitions"
        --replication-factor 1)
      ;;
    delete)
      [[ $# -ge 2 ]] || usage
      shift 2
      tool_args=(--delete --if-exists --topic "$name")
      ;;
    *) usage ;;
  esac
  parse_dir_and_ports "$@"
  [[ -n $(running_pid) ]] || die "no broker running in $dir"
  # shellcheck source=/dev/null
  source "$dir/ports"
  kafka_tool org.apache.kafka.tools.TopicCommand --bootstrap-server "127.0.0.1:$port" \
    "${tool_args[@]}" >&2
}

case ${1:-} in
  start) shift && cmd_start "$@" ;;
  stop) shift && cmd_stop "$@" ;;
  status) shift && cmd_status "$@" ;;
  topic) shift && cmd_topic "$@" ;;
  *) usage ;;
esac
