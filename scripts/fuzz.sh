#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (preset "fuzz": clang, address + undefined-behaviour
# sanitizers, build-fuzz/) and runs each for a bounded time, for CI. Needs no network.
#
#   scripts/fuzz.sh [--seconds N]    N seconds of fuzzing per harness (default 30)
#
# First every harness replays its checked-in corpus once (the regression cases among it), then it
# fuzzes from a copy of that corpus in a temporary directory, so the repository is never written.
# Exits non-zero when a harness crashes, leaks, times out, runs out of memory or fails a check;
# its log and the input that did it are then kept and named.
#
# Time with the default 30 s: 7 harnesses x 30 s of fuzzing plus a few seconds of replay, about
# 4 minutes on 2 cores, plus the build (about 5 minutes from scratch on 2 cores, seconds when
# build-fuzz/ is up to date).
set -euo pipefail

seconds=30
while (($#)); do
  case $1 in
    --seconds)
      seconds=${2:?--seconds needs a value}
      shift 2
      ;;
    --seconds=*)
      seconds=${1#--seconds=}
      shift
      ;;
    -h | --help)
      sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "fuzz.sh: unknown argument '$1'" >&2
      exit 2
      ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || {
  echo "fuzz.sh: --seconds wants a positive whole number, not '$seconds'" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# harness:dictionary
harnesses=(
  record_road:protobuf.dict
  settings:yaml.dict
  druid_answer:json.dict
  site_answer:json.dict
  zone_text:
  filter_host:json.dict
  render:json.dict
)

start=$SECONDS
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2
echo "build: $((SECONDS - start)) s"

work=$(mktemp -d "${TMPDIR:-/tmp}/ids-fuzz.XXXXXX")
keep_work=0
trap '((keep_work)) || rm -rf "$work"' EXIT
mkdir -p "$work/tmp"

# Leaks count as failures; UBSan findings stop the run with a stack (the build already makes them
# fatal); the harnesses' scratch files go to the work directory.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TMPDIR=$work/tmp

failed=()
summary=()
for entry in "${harnesses[@]}"; do
  name=${entry%%:*}
  dict=${entry#*:}
  bin=build-fuzz/bin/${name}_fuzzer
  dict_args=()
  [[ -n $dict ]] && dict_args=(-dict="fuzz/$dict")
  log=$work/$name.log
  mkdir -p "$work/artifacts/$name"
  common=(-rss_limit_mb=2048 -timeout=10 -detect_leaks=1
    -artifact_prefix="$work/artifacts/$name/" "${dict_args[@]}")

  if ! "$bin" "${common[@]}" -runs=0 "fuzz/corpus/$name" >"$log.replay" 2>&1; then
    echo "$name: FAILED replaying fuzz/corpus/$name" >&2
    tail -n 40 "$log.replay" >&2
    failed+=("$name")
    continue
  fi

  cp -r "fuzz/corpus/$name" "$work/corpus-$name"
  began=$SECONDS
  status=0
  "$bin" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$work/corpus-$name" >"$log" 2>&1 || status=$?
  took=$((SECONDS - began))
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  units=${units:-0}
  rate=$((units / (took > 0 ? took : 1)))
  if ((status != 0)); then
    echo "$name: FAILED (exit $status) after $units runs" >&2
    grep -E -A 30 '^==[0-9]+==ERROR|runtime error|check failed|^SUMMARY' "$log" | head -n 60 >&2 || true
    ls "$work/artifacts/$name" >&2 || true
    failed+=("$name")
  fi
  summary+=("$(printf '%-14s %9d runs in %3d s  %7d exec/s' \
    "$name" "$units" "$took" "$rate")")
done

printf '%s\n' "${summary[@]}"
echo "total: $((SECONDS - start)) s"
if ((${#failed[@]})); then
  keep_work=1
  echo "fuzz.sh: failed: ${failed[*]}; logs and inputs kept in $work" >&2
  exit 1
fi
