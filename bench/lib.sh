# What the benchmark scripts share; sourced after scripts/lib/processes.sh.

# build_targets RUN_DIR TARGET...: builds TARGETs with the release preset (build/), or with plain
# CMake in $IDS_BENCH_BUILD_DIR when set, with $IDS_BENCH_JOBS jobs (2); the log goes to
# RUN_DIR/build.log. Sets build_dir and bin.
build_targets() {
  local run_dir=$1
  shift
  local jobs=${IDS_BENCH_JOBS:-2} configure build
  if [[ -n ${IDS_BENCH_BUILD_DIR:-} ]]; then
    build_dir=$IDS_BENCH_BUILD_DIR
    configure=(cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    build=(cmake --build "$build_dir" -j"$jobs" --target "$@")
  else
    build_dir=$repo/build
    configure=(cmake --preset release)
    build=(cmake --build --preset release -j"$jobs" --target "$@")
  fi
  if ! { "${configure[@]}" && "${build[@]}"; } >"$run_dir/build.log" 2>&1; then
    tail -n 40 "$run_dir/build.log" >&2
    die "build failed (log: $run_dir/build.log)"
  fi
  bin=$build_dir/bin
}

# field LINE KEY: the value of KEY in a line of key=value pairs.
field() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<<"$1"; }
