#!/usr/bin/env bash
# Builds the default preset if needed and runs every benchmark program of the tree (each
# NAME_bench.cpp is a program NAME_bench); each writes its results as JSON to
# build/bench/NAME_bench.json. Arguments go to every program (e.g. --benchmark_filter=Irp).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
names=()
while IFS= read -r src; do
  names+=("$(basename "$src" .cpp)")
done < <(git ls-files '*_bench.cpp' | sort)
if [ ${#names[@]} -eq 0 ]; then
  echo "bench: no benchmark programs"
  exit 0
fi
cmake --build --preset default --target "${names[@]}" -j 6
mkdir -p build/bench
for name in "${names[@]}"; do
  program=$(find build/default -type f -perm -u+x -name "$name" | head -n 1)
  if [ -z "$program" ]; then
    echo "bench: $name was not built" >&2
    exit 1
  fi
  echo "== $name"
  "$program" --benchmark_out="build/bench/$name.json" --benchmark_out_format=json "$@"
done
