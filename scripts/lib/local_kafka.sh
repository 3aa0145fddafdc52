# Starting or reusing the local Kafka broker of the demo and the benchmarks; sourced after
# scripts/lib/processes.sh by a script that sets `repo`.

# start_kafka DIR PORT TLS_PORT CONTROLLER_PORT: starts the broker of DIR (scripts/kafka/kafka.sh)
# on those ports, or reuses the one already running there, and sets its addresses
# (IDS_KAFKA_BOOTSTRAP, IDS_KAFKA_TLS_BOOTSTRAP, IDS_KAFKA_CERTS). Sets kafka_ours to 1 when it
# started the broker, which the caller then stops at the end, else to 0.
start_kafka() {
  local dir=$1 port=$2 tls_port=$3 controller_port=$4 addresses
  kafka_ours=0
  if "$repo/scripts/kafka/kafka.sh" status --dir "$dir" >/dev/null 2>&1; then
    say "using the broker already running in $dir (it is left running at the end)"
  else
    kafka_ours=1
  fi
  addresses=$("$repo/scripts/kafka/kafka.sh" start --dir "$dir" --port "$port" \
    --tls-port "$tls_port" --controller-port "$controller_port") || die "Kafka did not start"
  eval "$addresses"
}
