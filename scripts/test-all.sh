#!/usr/bin/env bash
# Runs the whole test suite: formatting, the native build with its tests.
# Installs what it needs on a fresh Debian machine (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

scripts/install-deps.sh native

step "formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

step "native build and tests"
cmake --preset default -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/default -j "$jobs"
ctest --preset default -j "$jobs"
