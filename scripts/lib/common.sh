# Sourced by scripts/test and scripts/demo: package installation and the
# build configuration they share.

brelk_packages=(cmake ninja-build g++ libgtest-dev googletest iproute2 nftables pkg-config)

# brelk_ensure_packages [MORE...]: the packages above and MORE.
brelk_ensure_packages() {
  local missing=() p
  for p in "${brelk_packages[@]}" "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "== installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# brelk_configure REPO BUILD_DIR SANITIZER  (SANITIZER: "", address, thread)
# -O1 keeps assertions and debug info while making the sanitizer builds and
# the transfer tests fast enough for CI.
brelk_configure() {
  cmake -S "$1" -B "$2" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DBRELK_SANITIZE="$3" >/dev/null
}
