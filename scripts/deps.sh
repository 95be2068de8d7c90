#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing. PN48_SKIP_DEPS=1 skips
# this step on a machine set up by hand.
set -euo pipefail
[ "${PN48_SKIP_DEPS:-0}" = 1 ] && exit 0
packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev)
# The 32-bit build: the multilib compiler, and the GoogleTest sources it builds at that width.
packages+=(g++-multilib googletest)

say() { echo "deps: $*" >&2; }

if ! command -v dpkg >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  say "this system has no dpkg/apt-get, so the build's packages cannot be checked or installed here."
  say "install the equivalents of: ${packages[*]} and clang's compiler runtime (sanitizers, libFuzzer),"
  say "then run again with PN48_SKIP_DEPS=1."
  exit 1
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ ${#sudo_cmd[@]} -gt 0 ] && ! command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(false)   # reported below, once something is missing
fi
updated=0
install() {
  local missing=() p
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  if [ "${sudo_cmd[*]}" = false ]; then
    say "installing needs root and there is no sudo: install them as root, or set PN48_SKIP_DEPS=1"
    exit 1
  fi
  if [ "$updated" = 0 ]; then "${sudo_cmd[@]}" apt-get update -qq >&2; updated=1; fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >&2
}

install "${packages[@]}"
# The sanitizer and libFuzzer runtimes come with the installed clang's own version.
clang_major=$(clang -dumpversion | cut -d. -f1)
install "libclang-rt-${clang_major}-dev"
