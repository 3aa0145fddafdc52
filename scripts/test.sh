#!/usr/bin/env bash
# Installs what is missing, checks formatting, then builds and runs every test: once in release
# and once under the address + undefined-behaviour sanitizers, and the unit tests of the
# concurrent parts under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "== format check"
git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run -Werror

run_preset() {
  local preset=$1
  shift
  echo "== ${preset}: build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  echo "== ${preset}: tests"
  ctest --preset "${preset}" -j2 "$@"
}

run_preset release
run_preset asan
run_preset tsan -L concurrent
