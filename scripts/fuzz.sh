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
# Time with the default 30 s: 9 harnesses and the 1 MiB run of the record road x 30 s of fuzzing
# plus a few seconds of replay, about 5 minutes on 2 cores, plus the build (about 5 minutes from
# scratch on 2 cores, seconds when build-fuzz/ is up to date).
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

# harness:dictionary:maximum input length in bytes (fuzz/README.md says why each)
harnesses=(
  record_road:protobuf.dict:65536
  settings:yaml.dict:16384
  druid_answer:json.dict:65536
  druid_attempt:json.dict:16384
  site_answer:json.dict:65536
  zone_text::65536
  filter_host:json.dict:65536
  render:json.dict:4096
  admin_request:admin.dict:69632
)
# The record road once more, with inputs up to its limits: 2 set-up bytes and a host record of up
# to 1 MiB and one byte (kMaxHostRecordBytes is 1 MiB), from seeds at the limits that
# fuzz/make-seeds.sh --large makes, every length allowed from the start.
large_max_len=1048579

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

# fuzz NAME BIN CORPUS MAX_LEN [libFuzzer options]: fuzzes from CORPUS for $seconds seconds.
fuzz() {
  local name=$1 bin=$2 corpus=$3 max_len=$4
  shift 4
  local log=$work/$name.log began status=0 took units rate
  mkdir -p "$work/artifacts/$name"
  began=$SECONDS
  "$bin" "${common[@]}" -artifact_prefix="$work/artifacts/$name/" -max_len="$max_len" "$@" \
    -max_total_time="$seconds" -print_final_stats=1 "$corpus" >"$log" 2>&1 || status=$?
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
  summary+=("$(printf '%-16s %9d runs in %3d s  %7d exec/s' "$name" "$units" "$took" "$rate")")
}

for entry in "${harnesses[@]}"; do
  IFS=: read -r name dict max_len <<<"$entry"
  bin=build-fuzz/bin/${name}_fuzzer
  common=(-rss_limit_mb=2048 -timeout=10 -detect_leaks=1)
  [[ -n $dict ]] && common+=(-dict="fuzz/$dict")

  # libFuzzer may add to the directory it reads, so even the replay reads a copy.
  cp -r "fuzz/corpus/$name" "$work/corpus-$name"
  mkdir -p "$work/artifacts/$name"
  if ! "$bin" "${common[@]}" -artifact_prefix="$work/artifacts/$name/" -max_len="$max_len" \
    -runs=0 "$work/corpus-$name" >"$work/$name.replay" 2>&1; then
    echo "$name: FAILED replaying fuzz/corpus/$name" >&2
    tail -n 40 "$work/$name.replay" >&2
    failed+=("$name")
    continue
  fi
  fuzz "$name" "$bin" "$work/corpus-$name" "$max_len"

  if [[ $name == record_road ]]; then
    mkdir -p "$work/corpus-record_road_1mib"
    fuzz/make-seeds.sh --large "$work/corpus-record_road_1mib"
    cp fuzz/corpus/record_road/* "$work/corpus-record_road_1mib/"
    fuzz record_road_1mib "$bin" "$work/corpus-record_road_1mib" "$large_max_len" -len_control=0
  fi
done

printf '%s\n' "${summary[@]}"
echo "total: $((SECONDS - start)) s"
if ((${#failed[@]})); then
  keep_work=1
  echo "fuzz.sh: failed: ${failed[*]}; logs and inputs kept in $work" >&2
  exit 1
fi
