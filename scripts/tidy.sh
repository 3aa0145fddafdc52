#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-14) with the checks of .clang-tidy over the translation
# units of our own code: the service, common, the tools and the benchmark programs; tests, test
# support, fuzz harnesses and generated code are left out to keep the run short. Fails on any
# finding. Reads the compile commands of a configured and built tree (the generated protobuf
# headers must exist).
#
#   scripts/tidy.sh [BUILD_DIR]      BUILD_DIR defaults to build/ (the release preset)
#
# IDS_TIDY_JOBS sets how many clang-tidy processes run at once (2).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
jobs=${IDS_TIDY_JOBS:-2}

script_name=tidy.sh
# shellcheck source=scripts/lib/processes.sh
source "$repo/scripts/lib/processes.sh"

command -v clang-tidy-14 >/dev/null || die "clang-tidy-14 not found (scripts/install-deps.sh installs it)"
[[ -f $build/compile_commands.json ]] || die "no compile_commands.json in $build: configure it first"

mapfile -t files < <(python3 - "$build/compile_commands.json" "$repo" <<'PY'
import json, re, sys
commands, repo = sys.argv[1], sys.argv[2]
ours = re.compile(re.escape(repo) + r"/(bench|cmd|common|internal|tools)/")
for entry in json.load(open(commands)):
    name = entry["file"]
    if ours.match(name) and not name.endswith("_test.cpp"):
        print(name)
PY
)
((${#files[@]})) || die "no sources of ours in $build/compile_commands.json"

# clang 14 finds no std::source_location in libstdc++ 12; the fuzz tree's shim supplies it.
# Compiler warnings are GCC's to report: clang's own would turn into errors here under -Werror.
args=(-p "$build" --quiet "--header-filter=^$repo/(bench|cmd|common|internal|tools)/"
  "--extra-arg=-include$repo/fuzz/source_location_compat.h" --extra-arg=-Wno-everything)

started=$SECONDS
say "checking ${#files[@]} files with $jobs jobs"
# Each file's report is printed whole, without clang-tidy's count of the warnings it filtered out.
# xargs appends the file to the arguments, and fails when any clang-tidy did.
status=0
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c '
  out=$(clang-tidy-14 "$@" 2>&1) && status=0 || status=$?
  grep -v "^[0-9]* warnings\{0,1\}\( and [0-9]* errors\{0,1\}\)\{0,1\} generated\.$" <<<"$out" || true
  exit "$status"' tidy "${args[@]}" || status=$?
if ((status)); then
  die "findings above (${#files[@]} files, $((SECONDS - started)) s)"
fi
say "no findings in ${#files[@]} files ($((SECONDS - started)) s)"
