#!/usr/bin/env bash
# Runs the whole test suite: formatting, the native build with its tests,
# the same end-to-end tests against the Windows build under Wine (and a small
# table against the shipped 32-bit program where it runs only through an
# emulator), everything again under the sanitizers, and a short fuzzing run
# of the core.
# Installs what it needs on a fresh Debian machine (as root).
#   test-all.sh [--no-emulator]
# --no-emulator (or APPEND_FIGURES_NO_EMULATOR=1): where the kernel cannot
#   start 32-bit programs, the shipped 32-bit program is not run under
#   qemu-i386 at all; its step says it was skipped. Even without it, nothing
#   is registered for the whole machine: qemu-i386 starts 32-bit programs
#   only inside namespaces of the 32-bit step's own (scripts/with-qemu-i386.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  '') ;;
  --no-emulator) export APPEND_FIGURES_NO_EMULATOR=1 ;;
  *) echo "usage: test-all.sh [--no-emulator]" >&2; exit 2 ;;
esac
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

# strace counts the benchmark smoke test's writes.
scripts/install-deps.sh native windows wine32 clang bench signing

step "formatting"
# The tracked files in a clone; in a source tarball, which has no git
# history, the files present (the build folders left out).
if [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$PWD" ]]; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
else
  echo "no git repository here: formatting checked on the .cpp and .h files present"
  find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror
fi

step "native build"
cmake --preset default -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/default -j "$jobs"

step "Windows builds"
for preset in windows-x86 windows-x64; do
  cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "build/$preset" -j "$jobs"
done
scripts/check-windows-exe.sh build/windows-x86/append-figures.exe pei-i386
scripts/check-windows-exe.sh build/windows-x64/append-figures.exe pei-x86-64
# The check itself: it must refuse what the headers let through.
tests/check_windows_exe_test.sh

step "release: built twice from copies at different paths, identical, checksummed, versioned"
scripts/check-release.sh

step "install puts the program alone into bin/"
for build in default windows-x86; do
  prefix=$(mktemp -d)
  cmake --install "build/$build" --prefix "$prefix" >/dev/null
  installed=$(cd "$prefix" && find . -type f -o -type l)
  rm -rf "$prefix"
  [[ $installed == ./bin/append-figures || $installed == ./bin/append-figures.exe ]] ||
    { echo "install of $build put: $installed" >&2; exit 1; }
done

step "tests: native build, and the Windows build under Wine"
source scripts/wine-env.sh
# The end-to-end list depends on whether Wine takes part: discover it afresh.
find build/default/tests -name '*_tests.cmake' ! -name 'core_test*' -delete
ctest --preset default -j "$jobs"

step "a build for another group's file: the byte table and a missing group file, natively and under Wine"
scripts/check-other-group.sh

# Where the kernel starts 32-bit programs the tests above ran the shipped
# program itself; where only the emulator does, each run is slow, and the
# program from the release's zip runs a table of its own.
case $APPEND_FIGURES_WINE32 in
  emulated)
    step "the program in the release's zip under 32-bit Wine, through qemu-i386 in namespaces of its own"
    scripts/check-wine32.sh
    ;;
  none)
    step "the program in the release's zip under 32-bit Wine: SKIPPED ($APPEND_FIGURES_WINE32_WHY)"
    ;;
esac

step "everything again under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
# The Windows build has no sanitizers; it ran above.
env -u APPEND_FIGURES_WINDOWS_BUILD ctest --preset asan -j "$jobs"

step "fuzzing the core"
fuzz/run.sh 60
