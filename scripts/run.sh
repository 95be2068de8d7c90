#!/usr/bin/env bash
# Builds the default preset if needed and runs the simulator; arguments go to pn48sim.
# The build says what it does (on stderr) only when there is something to build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ ! -f build/default/build.ninja ]; then
  echo "run.sh: configuring the build (first run)" >&2
  cmake --preset default >&2
elif ! cmake --preset default >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: configuring failed" >&2
  exit 1
fi
if ! cmake --build --preset default --target pn48sim -- -n 2>/dev/null | grep -q 'no work to do'; then
  echo "run.sh: building pn48sim and the driver images" >&2
  if ! cmake --build --preset default --target pn48sim >&2; then
    echo "run.sh: the build failed (its errors are above)" >&2
    exit 1
  fi
fi
exec ./build/default/tools/pn48sim "$@"
