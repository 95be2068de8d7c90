#!/usr/bin/env bash
# Builds the default preset if needed and runs the simulator; arguments go to pn48sim.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target pn48sim >/dev/null
exec ./build/default/tools/pn48sim "$@"
