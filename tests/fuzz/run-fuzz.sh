#!/usr/bin/env bash
# Replays the seed corpus and the regression inputs, then fuzzes for a bounded
# time from the seeds. New inputs go to a scratch folder, never into the
# committed corpus; a crashing input is kept under the artifact folder and
# belongs in the regression folder once its fault is fixed.
set -euo pipefail
fuzzer=$1 seconds=$2 seeds=$3 regressions=$4 artifacts=$5
shift 5

mkdir -p "$artifacts"
replay=("$seeds")
[ -d "$regressions" ] && replay+=("$regressions")
"$fuzzer" -runs=0 "$@" "${replay[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$scratch" "$seeds"
