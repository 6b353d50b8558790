# Shared by scripts/build and scripts/test.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\n*** FAILED: %s\n' "$*" >&2; exit 1; }

install_packages() {
  local want missing=()
  while read -r want; do
    [[ -z "$want" || "$want" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$want" 2>/dev/null | grep -q 'install ok installed' || missing+=("$want")
  done < "$ROOT/scripts/packages.txt"
  if ((${#missing[@]})); then
    step "installing Debian packages: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get update -q || fail "apt-get update"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" \
      || fail "apt-get install ${missing[*]}"
  fi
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
