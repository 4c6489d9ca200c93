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
# Every row of the 32-bit step, whatever a caller left set for a quick look.
unset APPEND_FIGURES_WINE32_ROWS

# Each step's time, and the total, end the output: one line a step.
started=$(date +%s)
times=$(mktemp)
step_name='' step_started=$started
step_end() {
  [[ -z $step_name ]] || printf '%5d s  %s\n' "$(($(date +%s) - step_started))" "$step_name" >>"$times"
  step_name=''
}
step() {
  step_end
  printf '\n=== %s\n' "$*"
  step_name=$* step_started=$(date +%s)
}
side_pid='' side_log=''
show_times() {
  local status=$?
  set +e
  step_end
  if [[ -n $side_pid ]]; then
    # A stop or failure here ends the other lane too, every process of it
    # (the 32-bit step cleans up on SIGTERM).
    # shellcheck disable=SC2046
    kill -TERM $(lane_processes "$side_pid") 2>/dev/null
    wait "$side_pid" 2>/dev/null
    [[ ! -s $side_log ]] || cat "$side_log"
    [[ ! -s $times.side ]] || { echo "        the other lane:" && cat "$times.side"; } >>"$times"
  fi
  [[ -z ${wine_dir:-} ]] || "$wine_dir/wineserver" -k 2>/dev/null
  printf '\n=== time taken, step by step (the two lanes side by side)\n'
  cat "$times"
  printf '%5d s  all, %s\n' "$(($(date +%s) - started))" "$( ((status == 0)) && echo passed || echo "FAILED, status $status")"
  rm -f "$times" "$times.side" "$side_log"
}
lane_processes() {  # lane_processes PID: it and all its descendants
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do lane_processes "$child"; done
}
trap show_times EXIT
# A stop is a failure, and says so in the last line.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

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

# From here on two lanes share the cores, one job each: the 32-bit step
# (the emulator, one row at a time) and then the sanitizer build, its tests
# and the fuzzing minute on one side, the rest on the other. Neither lane
# builds what the other does.
lane_jobs=$(((jobs + 1) / 2))
side_log=$(mktemp)
side_lane() {
  set -euo pipefail
  times=$times.side
  : >"$times"
  step_name=''
  # Where the kernel starts 32-bit programs the tests ran the shipped
  # program itself; where only the emulator does, the program from the
  # release's zip runs a table of its own, and the table is stopped three
  # ways, which must leave nothing behind.
  case $APPEND_FIGURES_WINE32 in
    emulated)
      step "the program in the release's zip under 32-bit Wine, through qemu-i386 in namespaces of its own"
      rm -rf build/wine32-release
      scripts/release.sh --dist build/wine32-release >/dev/null
      zip=$(echo build/wine32-release/append-figures-*-win32.zip)
      APPEND_FIGURES_WINE32_AT_ONCE=$lane_jobs scripts/check-wine32.sh "$zip"
      step "the 32-bit step stopped by Ctrl-C, SIGTERM and SIGKILL"
      scripts/check-wine32-stops.sh "$zip"
      ;;
    none)
      step "the program in the release's zip under 32-bit Wine: SKIPPED ($APPEND_FIGURES_WINE32_WHY)"
      ;;
  esac

  step "everything again under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake --preset asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build build/asan -j "$lane_jobs"
  # The Windows build has no sanitizers; it runs in the other lane.
  env -u APPEND_FIGURES_WINDOWS_BUILD ctest --preset asan -j "$lane_jobs"

  step "fuzzing the core"
  fuzz/run.sh 60
  step_end
}

# Which 32-bit Wine there is decides the side lane's first step; the prefix
# the other lane's Wine tests use is made here, before either starts.
source scripts/wine-env.sh
# wine-env.sh's own EXIT trap stops its wineserver; show_times does that now.
trap show_times EXIT
(
  trap step_end EXIT
  side_lane
) >"$side_log" 2>&1 &
side_pid=$!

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
# check-release.sh stops the Wine server it shares with these tests when it
# ends: start it again, and the prefix's helpers, away from the tests' pipes.
source scripts/wine-env.sh
trap show_times EXIT
# The end-to-end list depends on whether Wine takes part: discover it afresh.
find build/default/tests -name '*_tests.cmake' ! -name 'core_test*' -delete
ctest --preset default -j "$lane_jobs"

step "a build for another group's file: the byte table and a missing group file, natively and under Wine"
scripts/check-other-group.sh

step "waiting for the other lane (the 32-bit step, the sanitizers, fuzzing)"
side_status=0
wait "$side_pid" || side_status=$?
side_pid=''
step_end
cat "$side_log"
{ echo "        the other lane, alongside:" && cat "$times.side"; } >>"$times"
rm -f "$times.side"
((side_status == 0)) || { echo "the other lane failed (status $side_status): see above" >&2; exit 1; }
