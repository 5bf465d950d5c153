#!/usr/bin/env bash
# Installs what building and testing korvel-agent needs on Debian 12.
# Idempotent and quiet: when every package is already there it prints nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  clang-19 clang-format-19 clang-tidy-19 libclang-rt-19-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine wine64
  libssl-dev zlib1g-dev nlohmann-json3-dev
  googletest libbenchmark-dev
  clang-19 libclang-rt-19-dev
  libqrcodegencpp-dev zbar-tools
  python3 python3-pytest
  openssl ca-certificates util-linux procps iproute2
  squid valgrind
  wixl msitools osslsigncode
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
