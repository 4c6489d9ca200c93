#!/usr/bin/env bash
# Stops scripts/check-wine32.sh three ways, each at a random moment 1 to 8
# seconds after its namespace is there (making the prefix, or running the
# rows one at a time, which takes longer): SIGINT to its process group
# (Ctrl-C), SIGTERM and SIGKILL to its pid. 10 seconds later no process of
# its namespaces, nor any other it had started, may be left, its status
# must not be 0 (nor its output say it passed), and no scratch folder
# (build/wine32-check.*) may be left. Prints a table; fails if any row fails.
#   check-wine32-stops.sh [ZIP]   (ZIP as check-wine32.sh takes it)
set -euo pipefail
cd "$(dirname "$0")/.."
# Job control: the check starts in a process group of its own, with SIGINT
# at its default, as a command typed in a terminal.
set -m
own_ns=$(readlink /proc/self/ns/pid)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

descendants() {
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$child"; done
}
# The process namespaces of a process's descendants, other than ours.
namespaces() {
  local pid ns
  for pid in $(descendants "$1"); do
    ns=$(readlink "/proc/$pid/ns/pid" 2>/dev/null) || continue
    [[ $ns == "$own_ns" ]] || echo "$ns"
  done | sort -u
}
left_in() {  # left_in NS...: the processes still in them
  local entry ns
  for entry in /proc/[0-9]*; do
    ns=$(readlink "$entry/ns/pid" 2>/dev/null) || continue
    for wanted in "$@"; do [[ $ns != "$wanted" ]] || echo "${entry#/proc/}"; done
  done
}

failures=0
rows=()
for how in INT-group TERM KILL; do
  # SIGINT at its default even where this runs in the background of a
  # script, which starts it ignored: a shell cannot trap it then.
  env --default-signal=INT APPEND_FIGURES_WINE32_AT_ONCE=1 scripts/check-wine32.sh "$@" >"$log" 2>&1 &
  pid=$!
  started=$(date +%s)
  # The stop comes once the namespace is there (the time sent says when).
  seen=$(namespaces "$pid")
  while [[ -z $seen ]] && kill -0 "$pid" 2>/dev/null && (($(date +%s) - started < 600)); do
    sleep 0.2
    seen=$(namespaces "$pid")
  done
  sleep $((1 + RANDOM % 8))
  delay=$(($(date +%s) - started))
  seen=$(namespaces "$pid")
  own=$(descendants "$pid")
  case $how in
    # A check that ended before the stop fails its row below.
    INT-group) kill -INT -- "-$pid" 2>/dev/null || true ;;
    *) kill "-$how" "$pid" 2>/dev/null || true ;;
  esac
  sleep 10
  status=running
  if ! kill -0 "$pid" 2>/dev/null || [[ $(ps -o stat= -p "$pid") == Z* ]]; then
    status=0
    wait "$pid" || status=$?
  fi
  # shellcheck disable=SC2086
  left=$( [[ -z $seen ]] || left_in $seen | wc -l)
  scratch=$(find build -maxdepth 1 -name 'wine32-check.*' | wc -l)
  # Its own processes outside the namespace too (its timers, say).
  for p in $own; do
    [[ $p == "$pid" ]] || ! kill -0 "$p" 2>/dev/null || left=$((${left:-0} + 1))
  done
  verdict=ok
  [[ -n $seen ]] || verdict="FAIL (no namespace seen at the stop)"
  [[ ${left:-0} == 0 && $status != running && $status != 0 && $scratch == 0 ]] && ! grep -q 'as expected' "$log" ||
    verdict=FAIL
  [[ $verdict == ok ]] || failures=$((failures + 1))
  rows+=("$(printf '%-10s %4d s   %-8s %3s          %s          %s' "$how" "$delay" "$status" "${left:-0}" "$scratch" "$verdict")")
  if [[ $status == running ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  echo "--- $how: what the check printed"
  cat "$log"
done
echo
echo "signal     sent at  status   processes left  scratch left  verdict"
printf '%s\n' "${rows[@]}"
((failures == 0))
