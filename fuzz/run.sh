#!/usr/bin/env bash
# Builds the fuzz preset and fuzzes the core for SECONDS (default 60), on a
# fresh copy of fuzz/corpus so the committed seeds stay as they are.
# Exits non-zero on a divergence or sanitizer finding; the failing input is
# left in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/install-deps.sh clang
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target copy_lines_fuzz

corpus=build/fuzz/corpus
artifacts=build/fuzz/artifacts
rm -rf "$corpus"
mkdir -p "$corpus" "$artifacts"
cp fuzz/corpus/* "$corpus"/

log=build/fuzz/fuzz.log
status=0
# -max_len lets lines run well past the 254-character piece limit.
build/fuzz/fuzz/copy_lines_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" 2>&1 | tee "$log" || status=$?

execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
echo "copy_lines_fuzz: ${execs:-?} executions in ${seconds} s, status $status"
exit "$status"
