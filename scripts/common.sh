# Shared by scripts/build and scripts/test.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\n*** FAILED: %s\n' "$*" >&2; exit 1; }

# install_packages [more packages...]: those of scripts/packages.txt and the ones named.
install_packages() {
  local want missing=()
  while read -r want; do
    [[ -z "$want" || "$want" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$want" 2>/dev/null | grep -q 'install ok installed' || missing+=("$want")
  done < <(cat "$ROOT/scripts/packages.txt"; printf '%s\n' "$@")
  if ((${#missing[@]})); then
    step "installing Debian packages: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    apt_get "$sudo" update -q || fail "apt-get update"
    apt_get "$sudo" install -y -q --no-install-recommends "${missing[@]}" || fail "apt-get install ${missing[*]}"
  fi
}

# apt_get <sudo or ""> <apt-get arguments...>: apt-get, waiting while another package manager (a second
# set-up, an update) holds its lock: up to APT_LOCK_WAIT seconds (default 900), said once.
apt_get() {
  local sudo=$1 err rc said="" deadline=$((SECONDS + ${APT_LOCK_WAIT:-900}))
  shift
  err=$(mktemp)
  while :; do
    rc=0
    # A held lock (the lists', the archives' or dpkg's) fails apt-get at once; tried again here.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "$@" 2>"$err" || rc=$?
    if ((rc != 0)) && grep -qE 'Could not get lock|Unable to lock' "$err" && ((SECONDS < deadline)); then
      if [[ -z "$said" ]]; then
        printf 'waiting for another package manager to finish (its lock in /var/lib/apt or /var/lib/dpkg is held)\n'
        said=1
      fi
      sleep 3
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}

# configure_and_build <build dir> [extra cmake args...]
configure_and_build() {
  local dir=$1; shift
  step "configuring $dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" \
    || fail "configuring $dir"
  step "building $dir"
  cmake --build "$dir" -j "$JOBS" || fail "building $dir"
}

run_tests() {
  local dir=$1
  step "testing $dir"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600 \
    || fail "tests in $dir"
}

# fuzz_sources: the fuzz targets' sources (<lib>/fuzz/*.cpp), as paths from the checkout's root, so
# that the folders above it (one named fuzz, say) do not count.
fuzz_sources() {
  (cd "$ROOT" && find . \( -path './build*' -o -path ./.git \) -prune -o -regex '\./.+/fuzz/[^/]+\.cpp' -print | sort)
}

# run_fuzzers <build dir>: builds every <lib>/fuzz/*.cpp as a libFuzzer target with clang and runs
# them, seeded from the corpus/<name>/ folder beside the target's source when present. The fuzzing
# time in all is fixed (FUZZ_TOTAL_SECONDS, default 240) and shared evenly, so adding a target does
# not lengthen the run (only with more targets than seconds would each still get one second).
# FUZZ_SECONDS, when set, gives each target that long instead.
run_fuzzers() {
  local dir=$1 targets=() src lib name
  local -A seedsOf=() secondsOf=()
  while read -r src; do
    lib=$(basename "$(dirname "$(dirname "$src")")")
    name=$(basename "$src" .cpp)
    targets+=("${lib}_${name}")
    seedsOf["${lib}_${name}"]="$ROOT/$(dirname "${src#./}")/corpus/$name"
  done < <(fuzz_sources)
  ((${#targets[@]})) || return 0
  local total=${FUZZ_TOTAL_SECONDS:-240} count=${#targets[@]} i
  for ((i = 0; i < count; ++i)); do
    # Whole seconds (libFuzzer's 0 is no limit at all); the remainder goes one each to the first targets.
    secondsOf[${targets[i]}]=${FUZZ_SECONDS:-$((total / count + (i < total % count ? 1 : 0)))}
    ((secondsOf[${targets[i]}] >= 1)) || secondsOf[${targets[i]}]=1
  done
  step "configuring $dir (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DPARLON_FUZZ=ON \
    || fail "configuring $dir"
  step "building fuzz targets: ${targets[*]}"
  cmake --build "$dir" -j "$JOBS" --target "${targets[@]}" || fail "building fuzz targets"
  local t exe work seeds seconds
  for t in "${targets[@]}"; do
    seconds=${secondsOf[$t]}
    exe=$(find "$dir" -type f -name "$t" -perm -u+x | head -1)
    [[ -n "$exe" ]] || fail "fuzz target $t not built"
    work="$dir/corpus/$t"
    mkdir -p "$work"
    seeds=${seedsOf[$t]}
    step "fuzzing $t for ${seconds}s"
    # -close_fd_mask=2: the targets' own standard error is closed (libraries that report every bad
    # input there would fill the disk); libFuzzer's and the sanitizers' reports still reach the log.
    "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=2 \
      -artifact_prefix="$dir/$t-" \
      "$work" $([[ -d "$seeds" ]] && echo "$seeds") 2>"$dir/$t.log" \
      || { tail -50 "$dir/$t.log" >&2; fail "fuzzing $t (log: $dir/$t.log)"; }
    tail -3 "$dir/$t.log"
  done
}
