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
# The build's own lines (progress, errors) go to stderr from the first one that is not the
# up-to-date check, so a run with nothing to build prints nothing.
set +e
cmake --build --preset default --target pn48sim 2>&1 | awk '
  !shown && (/Re-checking globbed directories/ || /ninja: no work to do/) { next }
  !shown { print "run.sh: building pn48sim and the driver images" > "/dev/stderr"; shown = 1 }
  { print > "/dev/stderr"; fflush("/dev/stderr") }'
built=${PIPESTATUS[0]}
set -e
if [ "$built" -ne 0 ]; then
  echo "run.sh: the build failed (its errors are above)" >&2
  exit 1
fi
exec ./build/default/tools/pn48sim "$@"
