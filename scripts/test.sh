#!/usr/bin/env bash
# Builds the default and sanitizer presets (and the fuzz targets with clang) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
for preset in default sanitize; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
if command -v clang++ >/dev/null 2>&1; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  if ctest --preset fuzz -N | grep -q 'Total Tests: 0'; then
    echo "fuzz: no targets"
  else
    ctest --preset fuzz
  fi
fi
