#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the local demo need.
# Idempotent: runs apt-get only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  librdkafka-dev libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev libcurl4-openssl-dev libssl-dev openssl
  libfmt-dev nlohmann-json3-dev libcli11-dev libcpp-httplib-dev zlib1g-dev prometheus-cpp-dev
  libgoogle-perftools-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-tidy-14 python3 curl
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  default-jre-headless maven
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
