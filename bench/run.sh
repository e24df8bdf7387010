#!/usr/bin/env bash
# Builds the benchmarks (build-bench, Release; BUILD=<dir> builds elsewhere)
# and runs them all:
#   1. assembly and 2. factorisation (Google Benchmark, matrix_bench),
#   3. ticks per second of two diode networks, JVM against C++.
# The machine may be noisy: the JVM and C++ tick runs alternate, each round
# in the other order, and the tables keep the best of ROUNDS runs (for the
# ticks, the fastest block of ticks of any run).
#
#   bench/run.sh [matrix|ticks|all|profile|threads]      ROUNDS=5 by default
#
# `threads` (not part of `all`: it takes minutes) times the JVM driver on
# 1, 2, 4 and 8 threads at once, each with a handle of its own, and prints
# the ticks per second summed over the threads.
#
# `profile` (part of `all` when perf is installed) samples both tick drivers
# up to n = 1e4 and shows where the driving thread spends its time, with the
# JVM/C++ ratio that the samples imply.
#
# Everything is in functions, so that bash has read the whole script before
# it runs any of it.
# java, classes, libdir, tick_bench and matrix_bench come from the build's paths.sh.
# shellcheck disable=SC2154
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
rounds=${ROUNDS:-5}

# network size warm-up-ticks timed-ticks block; the warm-up covers the first
# assembly, the first tick's long convergence and the JIT. Blocks of 200
# ticks, the sources' period, all carry the same work.
cases=(
  "grid 100 5000 20000 1000"  "cable 100 5000 20000 1000"
  "grid 1000 400 2000 200"    "cable 1000 400 4000 400"
  "grid 10000 20 100 20"      "cable 10000 20 400 40"
  "grid 100000 2 6 2"         "cable 100000 2 40 10"
)

build_all() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORMELIN_BENCHMARKS=ON -DORMELIN_TESTS=OFF >/dev/null
  cmake --build "$build" -j8 --target matrix_bench tick_bench bench_java_classes >/dev/null
  # shellcheck source=/dev/null
  . "$build/bench/paths.sh"
}

matrix_benchmarks() {
  echo "== Assembly and factorisation =="
  "$matrix_bench" --benchmark_repetitions="$rounds"
}

write_networks() {
  local c kind n
  mkdir -p "$nets"
  for c in "${cases[@]}"; do
    read -r kind n _ <<<"$c"
    [[ -s $nets/$kind-$n.bin ]] || "$tick_bench" write "$kind" "$n" "$nets/$kind-$n.bin" >/dev/null
  done
}

# The Java driver once under the JNI checks, untimed.
check_jni() {
  local kind out
  for kind in grid cable; do
    if ! out=$("$java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$classes" TickBench \
                 "$nets/$kind-100.bin" 10 10 10 2>&1) ||
       grep -qF -e "$(grep '^[^#]' "$root/tests/jni-check-messages.txt")" <<<"$out"; then
      echo "JNI check of the Java driver failed on $kind:" >&2
      echo "$out" >&2
      return 1
    fi
  done
}

tick_benchmarks() {
  local r c kind n warm timed block file
  echo
  echo "== Ticks per second =="
  prepare_ticks
  results=$build/bench/tick-results.txt
  : >"$results"
  for ((r = 1; r <= rounds; r++)); do
    for c in "${cases[@]}"; do
      read -r kind n warm timed block <<<"$c"
      file=$nets/$kind-$n.bin
      if ((r % 2)); then
        run_jvm "$kind" "$n" "$file" "$warm" "$timed" "$block"
        run_cpp "$kind" "$n" "$file" "$warm" "$timed" "$block"
      else
        run_cpp "$kind" "$n" "$file" "$warm" "$timed" "$block"
        run_jvm "$kind" "$n" "$file" "$warm" "$timed" "$block"
      fi
      echo "round $r: $kind n=$n done" >&2
    done
  done
  report_ticks "$results"
}

prepare_ticks() {
  nets=$build/bench/networks
  write_networks
  check_jni
}

run_jvm() {
  echo "$1 $2 $("$java" -Djava.library.path="$libdir" -cp "$classes" TickBench "$3" "$4" "$5" "$6")" >>"$results"
}

run_cpp() {
  echo "$1 $2 $("$tick_bench" run "$3" "$4" "$5" "$6")" >>"$results"
}

# network size warm-up-ticks timed-ticks-per-thread; every thread count runs
# the same ticks, so all reach the same state.
thread_cases=(
  "grid 1000 200 200"  "cable 1000 400 400"
  "grid 10000 10 20"   "cable 10000 20 80"
)
thread_counts=(1 2 4 8)

# The thread counts in turn, each round in the other order.
thread_benchmarks() {
  local r c kind n warm timed t order
  echo
  echo "== Ticks per second summed over threads, a handle each (JVM) =="
  prepare_ticks
  results=$build/bench/thread-results.txt
  : >"$results"
  for ((r = 1; r <= rounds; r++)); do
    order=()
    for t in "${thread_counts[@]}"; do
      if ((r % 2)); then order+=("$t"); else order=("$t" "${order[@]}"); fi
    done
    for c in "${thread_cases[@]}"; do
      read -r kind n warm timed <<<"$c"
      for t in "${order[@]}"; do
        echo "$kind $n $("$java" -Djava.library.path="$libdir" -cp "$classes" TickBench --threads "$t" \
                           "$nets/$kind-$n.bin" "$warm" "$timed")" >>"$results"
      done
      echo "round $r: $kind n=$n done" >&2
    done
  done
  report_threads "$results"
}

# The awk that both tick reports start with: per case (network and size), the
# best rate in each column (what `column` gives for a line), the iterations
# per tick, and whether every run reached the same state.
# shellcheck disable=SC2016  # awk's own $ fields
best_rates='
    function field(name,   i) {
      for (i = 3; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
      return ""
    }
    {
      key = $1 " " $2; col = column()
      if (!(key in unknowns)) { names[++cases] = key; unknowns[key] = field("n") }
      check = field("ticks") " " field("iterations") " " field("failed") " " field("state")
      if (!(key in expect)) expect[key] = check
      else if (expect[key] != check) bad[key] = 1
      tps = field("ticks_per_s") + 0
      if (tps > best[key, col]) best[key, col] = tps
      iterations[key] = field("iterations") / field("ticks"); failed[key] = field("failed") + 0
    }'

# Best summed rate for each thread count, and its ratio to one thread's; every
# run of a case, whatever its threads, must have reached the same state.
report_threads() {
  awk -v counts="${thread_counts[*]}" "$best_rates"'
    function column() { return field("threads") }
    END {
      m = split(counts, c, " ")
      printf "%-6s %7s %9s", "net", "n", "iter/tick"
      for (j = 1; j <= m; j++) printf " %11s", c[j] (c[j] == 1 ? " thread" : " threads")
      for (j = 2; j <= m; j++) printf " %6s", c[j] "/" c[1]
      printf "  %s\n", "same states"
      for (i = 1; i <= cases; i++) {
        k = names[i]; split(k, p, " ")
        printf "%-6s %7d %9.2f", p[1], unknowns[k], iterations[k]
        for (j = 1; j <= m; j++) printf " %11.2f", best[k, c[j]]
        for (j = 2; j <= m; j++) printf " %6.2f", best[k, c[j]] / best[k, c[1]]
        printf "  %s\n", (k in bad) ? "NO" : (failed[k] ? "yes, but ticks failed" : "yes")
      }
    }' "$1"
}

# network size warm-up-ticks timed-ticks for the profile: a warm-up that
# ends well within perf's start delay, then some seconds of samples.
profile_cases=(
  "grid 100 20000 100000"  "cable 100 20000 100000"
  "grid 1000 500 6000"     "cable 1000 500 20000"
  "grid 10000 20 240"      "cable 10000 20 1500"
)

# Samples only after start-up and warm-up, and only the thread that drives
# the ticks (the JVM's main Java thread, or tick_bench's worker). SuperLU and
# BLAS do the same work on both sides, so the ratio of their shares of the
# samples is the ratio of the whole times, however fast the machine was.
profile_ticks() {
  local c kind n warm timed data
  if ! command -v perf >/dev/null; then
    echo "perf is not installed: no profile" >&2
    return 0
  fi
  echo
  echo "== Where the driving thread's time goes (perf, share of its samples) =="
  prepare_ticks
  data=$(mktemp -d)
  printf "%-6s %7s %22s %22s %8s %8s %10s %13s\n" net n "SuperLU+BLAS JVM" "SuperLU+BLAS C++" libjvm JIT "ormelin" "JVM/C++ time"
  for c in "${profile_cases[@]}"; do
    read -r kind n warm timed <<<"$c"
    perf record -q -D 2500 -o "$data/jvm" "$java" -Djava.library.path="$libdir" -cp "$classes" TickBench \
      "$nets/$kind-$n.bin" "$warm" "$timed" "$timed" >/dev/null 2>&1
    perf record -q -D 2500 -o "$data/cpp" "$tick_bench" run "$nets/$kind-$n.bin" "$warm" "$timed" "$timed" \
      >/dev/null 2>&1
    perf_shares "$data/jvm" java >"$data/jvm.txt"
    perf_shares "$data/cpp" tick_bench >"$data/cpp.txt"
    awk -v kind="$kind" -v n="$n" '
      FNR == 1 { side++ }
      /superlu|blas/ { numeric[side] += $1 }
      /ormelin/ { own[side] += $1 }
      side == 1 && /libjvm/ { jvm += $1 }
      side == 1 && /JIT/ { jit += $1 }
      END {
        printf "%-6s %7d %21.2f%% %21.2f%% %7.2f%% %7.2f%% %4.2f/%4.2f%% %13.3f\n", kind, n, numeric[1], numeric[2],
               jvm, jit, own[1], own[2], numeric[2] / numeric[1]
      }' "$data/jvm.txt" "$data/cpp.txt"
    if [[ $n == 100 && $kind == cable ]]; then cp "$data/jvm.txt" "$data/jvm-100.txt"; cp "$data/cpp.txt" "$data/cpp-100.txt"; fi
  done
  echo
  echo "cable n=100 in full:"
  paste "$data/jvm-100.txt" "$data/cpp-100.txt" |
    awk -F'\t' 'BEGIN { printf "  %-32s %-32s\n", "JVM", "C++" } NR <= 8 { printf "  %-32s %-32s\n", $1, $2 }'
  rm -rf "$data"
}

# The shares by library of one thread's samples, largest first.
perf_shares() {
  perf report -i "$1" --comm "$2" --sort dso -n --stdio 2>/dev/null | awk '
    /^#/ || NF < 3 { next }
    { samples[$3] = $2; total += $2 }
    END { for (d in samples) printf "%6.2f%%  %s\n", 100 * samples[d] / total, d }' | sort -rn
}

# Best ticks/s of each side; every run of a case must have taken the same
# iterations to the same state.
report_ticks() {
  awk "$best_rates"'
    function column() { return $3 }
    END {
      printf "%-6s %7s %9s %14s %14s %13s  %s\n", "net", "n", "iter/tick", "JVM ticks/s", "C++ ticks/s",
             "JVM/C++ time", "same iterates"
      for (i = 1; i <= cases; i++) {
        k = names[i]; split(k, p, " ")
        printf "%-6s %7d %9.2f %14.2f %14.2f %13.3f  %s\n", p[1], unknowns[k], iterations[k], best[k, "jvm"],
               best[k, "cpp"], best[k, "cpp"] / best[k, "jvm"],
               (k in bad) ? "NO" : (failed[k] ? "yes, but ticks failed" : "yes")
      }
    }' "$1"
}

main() {
  local what=${1:-all}
  case $what in
    matrix | ticks | all | profile | threads) ;;
    *) echo "usage: $0 [matrix|ticks|all|profile|threads]" >&2; return 2 ;;
  esac
  build_all
  case $what in
    matrix) matrix_benchmarks ;;
    ticks) tick_benchmarks ;;
    all) matrix_benchmarks; tick_benchmarks; profile_ticks ;;
    profile) profile_ticks ;;
    threads) thread_benchmarks ;;
  esac
}

main "$@"
