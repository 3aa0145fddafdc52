#!/usr/bin/env bash
# Installs what is missing, starts a local Kafka broker and a local Druid, checks formatting, then
# builds and runs every test: once in release, after clang-tidy's checks of the release build's
# sources (scripts/tidy.sh), and once under the address + undefined-behaviour sanitizers, and the
# unit tests of the concurrent parts under the thread sanitizer; then runs the fuzz harnesses for
# a bounded time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# One local broker and one local Druid serve the integration tests of every preset; they are
# stopped however we exit. Druid starts beside the first build (its jars take a minute on a fresh
# machine, its start about half a minute); the tests wait for it.
echo "== local Kafka"
scripts/kafka/kafka.sh start >/dev/null
mkdir -p var
echo "== local Druid (starting in the background, log: var/druid-start.log)"
scripts/druid/druid.sh start >var/druid-start.log 2>&1 &
druid_start=$!
trap '{ [[ -z $druid_start ]] || kill "$druid_start" 2>/dev/null || true; }
      scripts/druid/druid.sh stop >/dev/null 2>&1 || true
      scripts/kafka/kafka.sh stop >/dev/null 2>&1 || true' EXIT

echo "== format check"
git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run -Werror

# The binaries whose tests carry the "concurrent" label.
concurrent_targets=(logger_test settings_test ttlcache_test ids_server_test delivery_ledger_test
  admin_test metrics_test health_test owner_lookup_test client_events_test transactions_test)

for preset in release asan tsan; do
  echo "== ${preset}: build"
  cmake --preset "${preset}" >/dev/null
  if [[ ${preset} == tsan ]]; then
    cmake --build --preset "${preset}" --target "${concurrent_targets[@]}"
    echo "== ${preset}: tests"
    ctest --preset "${preset}" -j2 -L concurrent
  else
    cmake --build --preset "${preset}"
    if [[ ${preset} == release ]]; then
      echo "== release: clang-tidy"
      scripts/tidy.sh build
    fi
    if [[ -n ${druid_start} ]]; then
      wait "${druid_start}" || { cat var/druid-start.log; exit 1; }
      druid_start=""
    fi
    echo "== ${preset}: tests"
    ctest --preset "${preset}" -j2
  fi
done

echo "== fuzz: replay the corpora, then 30 s per harness"
scripts/fuzz.sh
