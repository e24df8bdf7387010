#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the example network.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
exec "$root/build/run-example.sh" "$@"
