#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: the
# normal build, then an AddressSanitizer + UndefinedBehaviorSanitizer build
# (with FMA where the CPU has it);
# last, fuzzes each fuzz target for a bounded time (clang, libFuzzer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

bash "$root/scripts/build.sh" "$root/build" -DORMELIN_BENCHMARKS=ON  # benchmarks built, not run
(cd "$root/build" && ctest --output-on-failure)

# The sanitizer tree is also where the compiler may fuse a multiply and an
# add, so that the tests of the rounding that the dense row update keeps can
# fail; on a CPU without FMA it stays at baseline x86-64, where they cannot.
if grep -qw fma /proc/cpuinfo; then
  fma=ON
else
  fma=OFF
  echo "test.sh: no FMA on this CPU: the sanitizer tree is built without it, and no test can see a fused multiply-add" >&2
fi
bash "$root/scripts/build.sh" "$root/build-sanitize" -DORMELIN_SANITIZE=ON -DORMELIN_FMA=$fma
(cd "$root/build-sanitize" && ctest --output-on-failure)

CC=clang CXX=clang++ bash "$root/scripts/build.sh" "$root/build-fuzz" -DORMELIN_FUZZ=ON
(cd "$root/build-fuzz" && ctest --output-on-failure -j "$(nproc)")
