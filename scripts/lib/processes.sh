# Shared by the scripts that start and stop local processes (the demo, the benchmark).
# The sourcing script sets `script_name` first.

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
say() { echo "${script_name}: $*"; }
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

# stop_pid PID NAME LIMIT [SIGNAL]: SIGNAL (TERM), then SIGKILL when PID has not ended within
# LIMIT seconds.
stop_pid() {
  local pid=$1 name=$2 limit=$3 signal=${4:-TERM} i
  [[ -n $pid ]] && alive "$pid" || return 0
  say "stopping $name (pid $pid)"
  kill "-$signal" "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    say "$name did not stop within ${limit}s: killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

port_taken() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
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
