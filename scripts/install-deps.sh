#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; the one list of them.
# Quick when everything is present already.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build make pkg-config
  libxml2-dev libcurl4-openssl-dev
  # tests
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl
  php-cli php-soap
  # benchmarks and fuzzing
  clang libclang-rt-14-dev
  libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
