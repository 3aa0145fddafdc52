#!/usr/bin/env bash
# Installs what is missing, starts a local Kafka broker, checks formatting, then builds and runs
# every test: once in release and once under the address + undefined-behaviour sanitizers, and the
# unit tests of the concurrent parts under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# One local broker serves the integration tests of every preset; it is stopped however we exit.
echo "== local Kafka"
scripts/kafka/kafka.sh start >/dev/null
trap 'scripts/kafka/kafka.sh stop >/dev/null 2>&1 || true' EXIT

echo "== format check"
git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run -Werror

# The binaries whose tests carry the "concurrent" label.
concurrent_targets=(logger_test settings_test ttlcache_test ids_server_test delivery_ledger_test admin_test
  metrics_test health_test)

for preset in release asan tsan; do
  echo "== ${preset}: build"
  cmake --preset "${preset}" >/dev/null
  if [[ ${preset} == tsan ]]; then
    cmake --build --preset "${preset}" --target "${concurrent_targets[@]}"
    echo "== ${preset}: tests"
    ctest --preset "${preset}" -j2 -L concurrent
  else
    cmake --build --preset "${preset}"
    echo "== ${preset}: tests"
    ctest --preset "${preset}" -j2
  fi
done
