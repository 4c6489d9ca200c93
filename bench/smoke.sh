#!/usr/bin/env bash
# The benchmark's checks on small packs, for the test suite: on each kind of
# generated pack the program's list must equal the floor's byte for byte, and
# the program must append it with exactly one write per line. No timing.
#   smoke.sh PROGRAM GENERATOR FLOOR WORK_DIR
set -euo pipefail
program=$1 generate=$2 floor=$3 work=$4
installer=$work/pack/Installer list=$work/pack/figure_list.txt
expected=$work/expected_list.txt floor_list=$work/floor_list.txt

rm -rf "$work"
mkdir -p "$installer"
tracing=yes
if ! command -v strace >/dev/null; then
  tracing=
  echo "strace is missing: the write counts are skipped"
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

check() {  # check KIND COUNT
  local what="$1 $2" failed=$failures
  "$generate" "$1" "$2" "$installer/group19_figures.txt" "$expected"
  local lines
  lines=$(wc -l <"$expected")

  : >"$list"
  (cd "$installer" && "$floor" "$expected")
  cmp -s "$expected" "$list" || fail "$what: the floor's list is not the expected one"
  mv "$list" "$floor_list"

  : >"$list"
  (cd "$installer" && "$program") || fail "$what: the program failed"
  cmp "$floor_list" "$list" || fail "$what: the program's list differs from the floor's"

  if [[ $tracing ]]; then
    : >"$list"
    # LeakSanitizer cannot work under a tracer; the sanitizer build runs this too.
    (cd "$installer" &&
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        strace -f -y -e trace=write -o "$work/trace" "$program") || fail "$what: the traced program failed"
    local writes
    writes=$(grep -c 'write([0-9]*<[^>]*/figure_list\.txt>' "$work/trace" || true)
    ((writes == lines)) || fail "$what: $writes writes to the list for $lines lines"
  fi
  ((failures > failed)) || echo "ok $what: $lines lines${tracing:+, one write each}"
}

check short 3000
check long 400
check one-line 100000
((failures == 0))
