#!/usr/bin/env bash
# Measures the release build of the program on three generated packs against
# two references built here: the floor (the expected list appended with one
# write per line and nothing else) and a block copy of the group file (no
# per-line writes). Where Wine is installed, also the 64-bit Windows build
# under Wine against a Windows floor built with the same toolchain, on the
# short lines. Checks each program's list against its floor's before any
# timing, then prints a Markdown table and whether the targets are met (exit
# status 1 if not). Takes a few minutes; the data lives in build/bench.
#   scripts/bench.sh [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."

# Each round times every command once, in an order rotated from round to
# round, so drift on the machine falls on all three alike.
rounds=21
while (($#)); do
  case $1 in
    --rounds) rounds=$2 && shift 2 ;;
    *) echo "usage: scripts/bench.sh [--rounds N]" >&2 && exit 2 ;;
  esac
done

scripts/install-deps.sh native bench
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)" --target append-figures bench-generate bench-floor bench-block-copy >/dev/null

bin=$PWD/build/release
program=$bin/append-figures
work=$PWD/build/bench
installer=$work/pack/Installer
group=$installer/group19_figures.txt
list=$work/pack/figure_list.txt
expected=$work/expected_list.txt
floor_list=$work/floor_list.txt
rm -rf "$work"
mkdir -p "$installer"
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=
# The packs take a gigabyte; only the results stay.
trap 'rm -rf "$work/pack" "$expected" "$floor_list"; [[ -z $wine ]] || /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

die() { echo "bench.sh: $*" >&2 && exit 1; }
note() { echo "-- $*" >&2; }
run() { : >"$list" && (cd "$installer" && "$@"); }  # on an empty list

# Prints "COMMAND-NAME TIME" for every time in a hyperfine JSON export.
times_of() {
  tr -d ' \n' <"$1" | grep -o '"command":"[^"]*"\|"times":\[[^]]*\]' |
    awk -F'"' '/^"command"/ { name = $4; next } { gsub(/"times":\[|\]/, ""); n = split($0, t, ","); for (i = 1; i <= n; i++) print name, t[i] }'
}

median() {  # median NAME FILE
  awk -v name="$1" '$1 == name { print $2 }' "$2" | sort -g |
    awk '{ t[NR] = $1 } END { printf "%.3f", NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

rows=()
target() {  # target MET? TEXT
  if (($1)); then echo "- met: $2"; else echo "- MISSED: $2"; fi
}

measure() {  # measure LABEL KIND COUNT
  local label=$1 kind=$2
  note "$label: generating"
  "$bin/bench/bench-generate" "$kind" "$3" "$group" "$expected"
  local size lines
  size=$(stat -c %s "$group")
  lines=$(wc -l <"$expected")

  note "$label: checking the lists"
  run "$bin/bench/bench-floor" "$expected"
  cmp "$expected" "$list" || die "$label: the floor's list is not the expected one"
  mv "$list" "$floor_list"
  run /usr/bin/time -f %M -o "$work/rss" "$program" || die "$label: the program failed"
  cmp "$floor_list" "$list" || die "$label: the program's list differs from the floor's"
  run "$bin/bench/bench-block-copy"
  cmp "$group" "$list" || die "$label: the block copy's list is not the group file"
  local rss
  rss=$(tail -n 1 "$work/rss")

  note "$label: counting system calls"
  run strace -f -c -U calls,name -e trace=read,write -o "$work/syscalls" "$program" || die "$label: strace failed"
  local reads writes
  reads=$(awk '$2 == "read" { print $1 }' "$work/syscalls")
  writes=$(awk '$2 == "write" { print $1 }' "$work/syscalls")
  [[ $reads && $writes ]] || die "$label: no read or write calls in strace's summary"

  note "$label: timing, $rounds rounds"
  # The new files' write-back would otherwise run during the timed runs.
  sync
  local names=(program floor block-copy)
  local commands=("$pin$program" "$pin$bin/bench/bench-floor $expected" "$pin$bin/bench/bench-block-copy")
  local samples=$work/results/$kind.times
  : >"$samples"
  for ((r = 0; r < rounds; r++)); do
    local args=()
    for i in 0 1 2; do
      local j=$(((i + r) % 3))
      args+=(--command-name "${names[j]}" "${commands[j]}")
    done
    (cd "$installer" && hyperfine -N --runs 1 --style none --prepare "truncate -s 0 ../figure_list.txt" \
      --export-json "$work/round.json" "${args[@]}" >/dev/null)
    times_of "$work/round.json" >>"$samples"
  done

  local t_program t_floor t_copy ratio
  t_program=$(median program "$samples")
  t_floor=$(median floor "$samples")
  t_copy=$(median block-copy "$samples")
  ratio=$(awk -v p="$t_program" -v f="$t_floor" 'BEGIN { printf "%.3f", p / f }')
  rows+=("| $label | $(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1048576 }') | $lines | $t_program | $t_floor | $t_copy | $ratio | $reads | $writes | $rss |")

  local read_limit=$((size / 32768 + 4))
  {
    if [[ $kind == short ]]; then
      target "$(awk -v r="$ratio" 'BEGIN { print r <= 1.05 }')" "$label: program/floor $ratio <= 1.05 (aim 1.02)"
    fi
    target "$((writes == lines))" "$label: $writes write calls for $lines lines"
    target "$((reads <= read_limit))" "$label: $reads read calls <= $read_limit"
    target "$((rss <= 4096))" "$label: peak RSS $rss KiB <= 4096 KiB"
  } >>"$work/results/targets.md"
}

# Every timed run on the same core: on a virtual machine, runs that land on
# another core or move between cores spread the times by more than the
# differences measured here.
pin=
command -v taskset >/dev/null && pin="taskset -c $(($(nproc) - 1)) "

# The Windows build under Wine: the same toolchain builds the program and
# its floor, and one wineserver serves every run.
measure_wine() {  # measure_wine LABEL KIND COUNT
  local label=$1 kind=$2 windows=$PWD/build/windows-x64
  note "$label: building the Windows program and its floor"
  { cmake --preset windows-x64 && cmake --build "$windows" -j "$(nproc)" --target append-figures bench-floor-win32; } \
    >"$work/wine-build.log" 2>&1 || die "$label: the Windows build failed: $(tail -n 20 "$work/wine-build.log")"
  export WINEPREFIX=$PWD/build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver -p
  # The first start may make the prefix; its helpers would hold a pipe.
  run "$wine" "$windows/bench-floor-win32.exe" /dev/null </dev/null >/dev/null 2>&1 || true
  "$bin/bench/bench-generate" "$kind" "$3" "$group" "$expected"
  note "$label: checking the lists"
  run env -u DISPLAY "$wine" "$windows/bench-floor-win32.exe" "$expected" || die "$label: the Windows floor failed"
  cmp "$expected" "$list" || die "$label: the Windows floor's list is not the expected one"
  run env -u DISPLAY "$wine" "$windows/append-figures.exe" || die "$label: the Windows program failed"
  cmp "$expected" "$list" || die "$label: the Windows program's list is not the expected one"

  note "$label: timing, $rounds rounds"
  sync
  local names=(program floor)
  local commands=("$pin$wine $windows/append-figures.exe" "$pin$wine $windows/bench-floor-win32.exe $expected")
  local samples=$work/results/wine-$kind.times
  : >"$samples"
  for ((r = 0; r < rounds; r++)); do
    local args=()
    for i in 0 1; do
      local j=$(((i + r) % 2))
      args+=(--command-name "${names[j]}" "${commands[j]}")
    done
    (cd "$installer" && env -u DISPLAY hyperfine -N --runs 1 --style none \
      --prepare "truncate -s 0 ../figure_list.txt" --export-json "$work/round.json" "${args[@]}" >/dev/null)
    times_of "$work/round.json" >>"$samples"
  done
  local t_program t_floor ratio
  t_program=$(median program "$samples")
  t_floor=$(median floor "$samples")
  ratio=$(awk -v p="$t_program" -v f="$t_floor" 'BEGIN { printf "%.3f", p / f }')
  wine_rows+=("| $label | $t_program | $t_floor | $ratio |")
  target "$(awk -v r="$ratio" 'BEGIN { print r <= 1.05 }')" "$label: program/Windows floor $ratio <= 1.05" \
    >>"$work/results/targets.md"
}

mkdir -p "$work/results"
: >"$work/results/targets.md"
measure "1,000,000 lines of 0–120 chars, CR LF" short 1000000
measure "200,000 lines of 300–1,000 chars, CR LF" long 200000
measure "one 256 MiB line, no LF" one-line 268435456
wine_rows=()
if [[ $wine ]]; then
  measure_wine "1,000,000 lines of 0–120 chars, CR LF, under Wine" short 1000000
else
  note "no 64-bit Wine: the Windows build is not measured"
fi

machine="$(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores,"
machine+=" $(awk '/MemTotal/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo) GiB RAM, Linux $(uname -r),"
machine+=" Debian $(cat /etc/debian_version), $(df --output=fstype build | tail -n 1), $(c++ --version | head -n 1)"
{
  echo "Machine: $machine. Medians of $rounds alternating runs each, in seconds, ${pin:+all on one core, }the list emptied before every run."
  echo
  echo "| Input | MiB | Lines written | Program (s) | Floor (s) | Block copy (s) | Program/floor | Read calls | Write calls | Peak RSS (KiB) |"
  echo "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
  printf '%s\n' "${rows[@]}"
  if ((${#wine_rows[@]})); then
    echo
    echo "The 64-bit Windows build under $("$wine" --version), against a Windows floor built with the same toolchain:"
    echo
    echo "| Input | Program (s) | Windows floor (s) | Program/floor |"
    echo "|---|--:|--:|--:|"
    printf '%s\n' "${wine_rows[@]}"
  fi
  echo
  echo "Targets:"
  cat "$work/results/targets.md"
} | tee "$work/results/table.md"
grep -q MISSED "$work/results/targets.md" && exit 1
exit 0
