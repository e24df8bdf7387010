#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: the
# normal build, then an AddressSanitizer + UndefinedBehaviorSanitizer build;
# last, fuzzes each fuzz target for a bounded time (clang, libFuzzer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

bash "$root/scripts/build.sh" "$root/build" -DORMELIN_BENCHMARKS=ON  # benchmarks built, not run
(cd "$root/build" && ctest --output-on-failure)

bash "$root/scripts/build.sh" "$root/build-sanitize" -DORMELIN_SANITIZE=ON
(cd "$root/build-sanitize" && ctest --output-on-failure)

CC=clang CXX=clang++ bash "$root/scripts/build.sh" "$root/build-fuzz" -DORMELIN_FUZZ=ON
(cd "$root/build-fuzz" && ctest --output-on-failure -j "$(nproc)")
