#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: the
# normal build, then an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

bash "$root/scripts/build.sh" "$root/build" -DORMELIN_BENCHMARKS=ON  # benchmarks built, not run
(cd "$root/build" && ctest --output-on-failure)

bash "$root/scripts/build.sh" "$root/build-sanitize" -DORMELIN_SANITIZE=ON
(cd "$root/build-sanitize" && ctest --output-on-failure)
