#!/usr/bin/env bash
# Installs the Debian packages the build needs, when run as root and any is
# missing. Sourced by the other scripts.
set -euo pipefail

# What the library itself needs; a script that builds only the library and
# the demo sets KESTRANE_SETUP=library before sourcing this file.
KESTRANE_PACKAGES=(
  build-essential cmake ninja-build pkg-config python3
  libssl-dev libsecp256k1-dev nlohmann-json3-dev liblz4-dev libxxhash-dev
  libcurl4-openssl-dev libfmt-dev libicu-dev lld
)
# Tests, benchmarks and fuzz targets.
if [ "${KESTRANE_SETUP:-all}" != library ]; then
  KESTRANE_PACKAGES+=(lz4 libgtest-dev libgmock-dev libbenchmark-dev ccache clang-14 libclang-rt-14-dev libabsl-dev zlib1g-dev)
fi

kestrane_install_packages() {
  local missing=()
  local p
  for p in "${KESTRANE_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then return 0; fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install them): ${missing[*]}" >&2
    return 0
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

kestrane_install_packages
