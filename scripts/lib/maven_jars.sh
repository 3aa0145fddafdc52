# Resolving a local server's jars from Maven Central, shared by scripts/kafka/kafka.sh and
# scripts/druid/druid.sh. The caller defines say and die.

# resolve_jars HOME WHAT STAMP_FILE... -- MVN_ARGS...: copies the runtime jars of the POM named in
# MVN_ARGS into HOME/libs unless a copy made from the same STAMP_FILEs is there. Concurrent callers
# wait for each other.
resolve_jars() {
  local home=$1 what=$2
  shift 2
  local stamp_files=()
  while (($#)) && [[ $1 != -- ]]; do
    stamp_files+=("$1")
    shift
  done
  shift
  local libs=$home/libs stamp
  stamp=$(cat "${stamp_files[@]}" | sha256sum | cut -d' ' -f1)
  mkdir -p "$home"
  (
    flock -w 900 8 || die "timed out waiting for $home/.lock"
    [[ -f $libs/.complete && $(cat "$libs/.complete") == "$stamp" ]] && exit 0
    command -v mvn >/dev/null || die "mvn not found (scripts/install-deps.sh installs it)"
    say "resolving $what jars into $libs"
    rm -rf "$libs" "$libs.tmp"
    # Debian's Maven writes colour resets even in batch mode.
    mvn -q -B "$@" dependency:copy-dependencies -DincludeScope=runtime \
      -DoutputDirectory="$libs.tmp" 2>&1 | sed 's/\x1b\[0m//g' >&2 || die "jar resolution failed"
    echo "$stamp" >"$libs.tmp/.complete"
    mv "$libs.tmp" "$libs"
  ) 8>"$home/.lock"
}
