#!/usr/bin/env bash
# Builds the program for another group's file, natively and for Windows
# (the flavour scripts/wine-env.sh picked, when sourced), and runs the
# end-to-end cases that read the group file against both: the byte table,
# a missing group file, and another group's file beside it left unread.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${jobs:-$(nproc)}
# A space, so the name is quoted rightly all the way into the program.
group="group7 figures.txt"

cmake --preset default -B build/default-group7 "-DAPPEND_FIGURES_GROUP_FILE=$group" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/default-group7 -j "$jobs" --target program_test
filter='Builds/ProgramTest.AllByteCases/*:Builds/ProgramTest.MissingGroupFile*:Builds/ProgramTest.ReadsOnlyItsOwnGroupFile/*'
if [[ -n ${APPEND_FIGURES_WINDOWS_BUILD:-} ]]; then
  windows=$APPEND_FIGURES_WINDOWS_BUILD-group7
  cmake --preset "$(basename "$APPEND_FIGURES_WINDOWS_BUILD")" -B "$windows" "-DAPPEND_FIGURES_GROUP_FILE=$group" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$windows" -j "$jobs" --target append-figures
  export APPEND_FIGURES_WINDOWS_BUILD=$windows
else
  echo "NOTICE: no Windows build given (source scripts/wine-env.sh first): native only" >&2
fi
build/default-group7/tests/program_test --gtest_filter="$filter" --gtest_brief=1
