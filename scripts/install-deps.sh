#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libsuperlu-dev
  # Serial OpenBLAS only: the library starts no threads, and SuperLU's BLAS
  # calls through libblas.so.3 must land in it (not the reference or pthread build).
  libopenblas-serial-dev libopenblas0-serial
  libsuitesparse-dev
  libfmt-dev libgtest-dev libbenchmark-dev
  openjdk-17-jdk-headless junit5
  # The fuzz build: clang with its libFuzzer and sanitizer runtimes.
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
