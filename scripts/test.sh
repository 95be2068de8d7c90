#!/usr/bin/env bash
# Builds the default, sanitizer and 32-bit presets (and the fuzz targets with clang) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if ! echo 'int main() {}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null; then
  echo "test.sh: g++ cannot build 32-bit programs; the x86 preset needs the package g++-multilib" >&2
  exit 1
fi
for preset in default sanitize x86; do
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
