# Sourced by scripts/test and scripts/demo: installs the Debian packages the
# build and the test lab need, running apt-get only when one is missing.

brelk_packages=(cmake ninja-build g++ libgtest-dev googletest iproute2 nftables pkg-config)

brelk_ensure_packages() {
  local missing=() p
  for p in "${brelk_packages[@]}"; do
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
