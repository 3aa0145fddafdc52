# Shared by the scripts that start and stop local processes: the local servers
# (scripts/kafka/kafka.sh, scripts/druid/druid.sh), the demo and the benchmarks. The sourcing
# script sets `script_name` first, and `say_fd=2` when its standard output carries data, so that
# progress goes to standard error.

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
say() { echo "${script_name}: $*" >&"${say_fd:-1}"; }
die() {
  echo "${script_name}: $*" >&2
  exit 1
}

# True while `pid` runs; a child that ended but was not reaped yet does not count.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# await_exit NAME LIMIT PID...: waits until every PID has ended; SIGKILL to those left after
# LIMIT seconds.
await_exit() {
  local name=$1 limit=$2 i pid left
  shift 2
  for ((i = 0; ; i++)); do
    left=()
    for pid in "$@"; do
      if alive "$pid"; then left+=("$pid"); fi
    done
    ((${#left[@]})) || return 0
    if ((i >= limit * 10)); then
      say "$name did not stop within ${limit}s: killing it"
      kill -KILL "${left[@]}" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
  done
}

# stop_pid PID NAME LIMIT [SIGNAL]: SIGNAL (TERM), then SIGKILL when PID has not ended within
# LIMIT seconds.
stop_pid() {
  local pid=$1 name=$2 limit=$3 signal=${4:-TERM}
  [[ -n $pid ]] && alive "$pid" || return 0
  say "stopping $name (pid $pid)"
  kill "-$signal" "$pid" 2>/dev/null || true
  await_exit "$name" "$limit" "$pid"
  wait "$pid" 2>/dev/null || true
}

port_taken() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

# hold_lock FILE LIMIT: takes the lock of FILE on descriptor 9 and holds it until the script
# ends, waiting at most LIMIT seconds for it. Processes started afterwards must not inherit
# descriptor 9 (start them with 9>&-), or they would hold the lock for as long as they run.
hold_lock() {
  exec 9>"$1"
  flock -w "$2" 9 || die "timed out waiting for $1"
}

# wait_for_line FILE PATTERN PID LIMIT NAME: waits until FILE holds a line matching PATTERN;
# fails, showing the end of FILE, when PID ends first or after LIMIT seconds.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 limit=$4 name=$5 waited=0
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    if ! alive "$pid"; then
      tail -n 30 "$file" >&2 || true
      die "$name exited during start-up (log: $file)"
    fi
    if ((waited >= limit * 10)); then
      tail -n 30 "$file" >&2 || true
      die "$name not ready after ${limit}s (log: $file)"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}
