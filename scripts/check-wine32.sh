#!/usr/bin/env bash
# Runs the program from the release's zip under 32-bit Wine where 32-bit
# programs start only through qemu-i386, registered in namespaces of this
# check's own (scripts/with-qemu-i386.sh), never for the machine. Every start
# of a 32-bit program costs the emulator seconds, the 64-bit build's a
# fraction of one, so the whole suite runs the 64-bit build, and this is
# the table the shipped bytes must
# pass: what differs between the 32-bit and 64-bit builds, and one row for
# each kind of case in the byte table (tests/byte_cases.h).
#   check-wine32.sh [ZIP]
# APPEND_FIGURES_WINE32_AT_ONCE: how many rows run at a time (2 by default;
# the test command gives 1 when another lane shares the cores).
# APPEND_FIGURES_WINE32_ROWS: only these rows (names as in the table below,
# say "lengths missing"), for a quick look at one fault; the test command
# runs them all.
# Without ZIP it builds the release (scripts/release.sh, into the scratch
# folder) and takes the program out of that zip.
# One start of Wine in one namespace: a 64-bit driver (tests/wine32_rows.cpp)
# runs natively under wine64 and starts the 32-bit program for each row as
# 64-bit Windows would; each row's list, status and messages
# are checked afterwards. The prefix is a 64-bit one with its 32-bit half,
# made by wine64 (natively but for its 32-bit setup: about half a minute),
# once per machine and Wine version, in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/append-figures/wine-prefix-wow64-VERSION
# and made again when it does not start.
# Stopped (Ctrl-C, SIGTERM, SIGHUP, even SIGKILL) it leaves no process of its
# namespace and no scratch folder (build/wine32-check.*), and ends non-zero.
# Ctrl-C is not a row: a SIGINT makes 32-bit Wine under qemu-i386 crash in
# its signal handler ("stack smashing detected", then SIGSEGV), which tells
# nothing of the program; the 64-bit build's Ctrl-C tests cover the same sources.
set -euo pipefail
# A ZIP named relative to where this was started.
zip=''
if (($#)); then
  zip=$(realpath -e -- "$1") || { echo "check-wine32.sh: no zip at $1" >&2; exit 2; }
fi
cd "$(dirname "$0")/.."
# Wine's and the tools' words in English, and the program's messages in the
# ANSI code page of the C locale.
export LC_ALL=C
started=$(date +%s)
phase_started=$started
phases=()
phase_done() {  # phase_done NAME: the time since the last phase ended
  local now
  now=$(date +%s)
  phases+=("$1 $((now - phase_started)) s")
  phase_started=$now
}

# The scratch folder is in the clone's build folder; one whose check is gone
# (killed before it could clean up) is removed by the next.
mkdir -p build
for old in build/wine32-check.*; do
  [[ -d $old ]] || continue
  owner=$(cat "$old/owner" 2>/dev/null || echo 0)
  if [[ $owner == 0 ]] || ! { tr '\0' ' ' <"/proc/$owner/cmdline"; } 2>/dev/null | grep -q check-wine32; then rm -rf "$old"; fi
done
scratch=$(realpath "$(mktemp -d build/wine32-check.XXXXXX)")
echo $$ >"$scratch/owner"
ns_pid='' dog='' reaper=''
finish() {
  local status=$?
  # A child forked for a command but not yet started as it runs these traps
  # when signalled in that instant: only this shell cleans up.
  [[ $BASHPID == "$$" ]] || exit "$status"
  trap - INT TERM HUP
  if [[ -n $ns_pid ]]; then
    # The command's whole process group: unshare's end kills the
    # namespace's first process, and with it the rest; release.sh cleans
    # up on SIGTERM, its compilers with it.
    kill -TERM -- "-$ns_pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$ns_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL -- "-$ns_pid" 2>/dev/null || true
    wait "$ns_pid" 2>/dev/null || true
  fi
  # What the namespace's last processes wrote as they went may still land.
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$scratch" 2>/dev/null && break; sleep 1; done
  for pid in $dog $reaper; do kill -KILL "$pid" 2>/dev/null || true; done
  exit "$status"
}
trap finish EXIT
trap 'echo "check-wine32.sh: stopped" >&2; exit 130' INT
trap 'echo "check-wine32.sh: stopped" >&2; exit 143' TERM
trap 'echo "check-wine32.sh: stopped" >&2; exit 129' HUP
# After a SIGKILL no trap runs: this watcher ends the command it was running
# (its process group) and removes the scratch folder then (its sparse lists
# have 8 GB of apparent size).
(
  trap '' INT
  while kill -0 $$ 2>/dev/null; do sleep 1; done
  group=$(cat "$scratch/group" 2>/dev/null) && kill -KILL -- "-$group" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$scratch" 2>/dev/null && break; sleep 1; done
) </dev/null >/dev/null 2>&1 &
reaper=$!

# Whatever may take long runs in the background, so that a signal's trap
# runs at once (bash runs it only once a foreground command ends).
bounded() {  # bounded SECONDS COMMAND...: status 124 past the bound
  local bound=$1 done_pid status=0
  shift
  # A process group of its own, which a stop ends whole.
  setsid "$@" &
  ns_pid=$!
  echo "$ns_pid" >"$scratch/group"
  # Ends with this script, even by SIGKILL, and never holds the prefix's lock.
  setpriv --pdeathsig KILL -- sleep "$bound" 9>&- &
  dog=$!
  wait -n -p done_pid "$ns_pid" "$dog" || status=$?
  if [[ $done_pid == "$dog" ]]; then
    kill -KILL -- "-$ns_pid" 2>/dev/null || true
    wait "$ns_pid" 2>/dev/null || true
    status=124
  else
    # SIGKILL: no trap of ours can run in it, started or not.
    kill -KILL "$dog" 2>/dev/null || true
    wait "$dog" 2>/dev/null || true
  fi
  rm -f "$scratch/group"
  ns_pid='' dog=''
  return "$status"
}

if [[ -z $zip ]]; then
  bounded 900 scripts/release.sh --dist "$scratch/dist" >/dev/null
  zip=$(echo "$scratch"/dist/append-figures-*-win32.zip)
fi
mkdir "$scratch/unzipped"
(cd "$scratch/unzipped" && unzip -q "$zip" Installer/append-figures.exe)
exe=$scratch/unzipped/Installer/append-figures.exe
echo "the program from the release's zip $(basename "$zip"), sha256 $(sha256sum "$exe" | cut -c1-16)…"

failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# The imports: the 32-bit build's own list, and nothing newer than XP.
scripts/check-windows-exe.sh "$exe" pei-i386 >/dev/null || fail "the imports of the 32-bit program"

# The driver (64-bit, native under wine64), and the helper that prints the
# system's own text for an error code (32-bit, run as the program is), from
# the test command's Windows build when it made one.
bounded 600 x86_64-w64-mingw32-g++ -std=c++20 -O1 -static -o "$scratch/wine32-rows.exe" tests/wine32_rows.cpp
helper=build/windows-x86/system-message.exe
[[ -f $helper && $helper -nt tests/system_message.cpp ]] || {
  helper=$scratch/system-message.exe
  bounded 600 i686-w64-mingw32-g++ -std=c++20 -O1 -static -o "$helper" tests/system_message.cpp
}
phase_done "unzipped, driver and helper built"

windows() { printf 'Z:%s' "${1//\//\\}"; }
# Each row in a pack of its own, $scratch/ROW/pack; what it runs, and where.
pack() {
  mkdir -p "$scratch/$1/pack/Installer"
  windows "$scratch/$1/pack/Installer" >"$scratch/$1/folder"
  printf '"%s"' "$(windows "$exe")" >"$scratch/$1/command"
  echo "$scratch/$1/pack"
}
group() { printf "$2" >"$scratch/$1/pack/Installer/group19_figures.txt"; }
x254=$(printf 'x%.0s' {1..254}) y254=$(printf 'y%.0s' {1..254})
gib4=4294967296

# The text rules (CR LF and LF, a lone CR dropped, a CR run before LF, an
# empty line, NUL and high bytes as data, a Ctrl-Z ending the input), into
# a list the run creates.
pack rules >/dev/null
group rules 'a\r\nb\rc\r\r\n\nd\0e\n\x80\xff\nlast\x1ahidden\n'
printf 'a\r\nbc\r\n\r\nd\0e\r\n\x80\xff\r\nlast\r\n' >"$scratch/rules/expected"
# The 254-byte pieces: 253, 254, 255, 300 and 508 bytes, a CR that does not
# count, and a last line of 508 without LF.
pieces=$(pack pieces)
group pieces "${x254:1}\n${x254}\n${x254}z\n${x254}$(printf 'w%.0s' {1..46})\n${x254}${y254}\n${x254:154}\r${x254:100}\n${x254}${y254}"
printf 'old\r\n' >"$pieces/figure_list.txt"
printf "old\r\n${x254:1}\r\n${x254}\r\n${x254}\r\nz\r\n${x254}\r\n$(printf 'w%.0s' {1..46})\r\n${x254}\r\n${y254}\r\n${x254}\r\n${x254}\r\n${y254}\r\n" \
  >"$scratch/pieces/expected"
# The old end unended, two pages long: watched a while (the settle wait,
# through the system's clock and sleep) before its last byte is believed.
unended=$(pack unended)
group unended 'a\n'
head -c 8192 /dev/zero | tr '\0' o >"$unended/figure_list.txt"
{ cat "$unended/figure_list.txt" && printf '\r\na\r\n'; } >"$scratch/unended/expected"
# A trailing run of Ctrl-Z longer than a read, a Ctrl-Z inside kept.
ctrlz=$(pack ctrlz)
group ctrlz 'a\n'
{ printf 'o\x1ald\r\n' && head -c 1500 /dev/zero | tr '\0' '\032'; } >"$ctrlz/figure_list.txt"
printf 'o\x1ald\r\na\r\n' >"$scratch/ctrlz/expected"
# Lines of 253 to 256 bytes, ending in CR LF and in LF: 255 and 256 are cut
# into 254 and the rest, the CR never counting.
lengths=$(pack lengths)
: >"$lengths/Installer/group19_figures.txt"
: >"$scratch/lengths/expected"
for end in crlf lf; do
  for n in 253 254 255 256; do
    line=$(head -c "$n" /dev/zero | tr '\0' "$([[ $end == crlf ]] && echo c || echo l)")
    if [[ $end == crlf ]]; then printf '%s\r\n' "$line"; else printf '%s\n' "$line"; fi >>"$lengths/Installer/group19_figures.txt"
    printf '%s\r\n' "${line:0:254}" >>"$scratch/lengths/expected"
    ((n <= 254)) || printf '%s\r\n' "${line:254}" >>"$scratch/lengths/expected"
  done
done
# A failure: a missing group file; its message (the system's own text for
# the error, ERROR_FILE_NOT_FOUND, as the helper prints it under this same
# Wine), status 1, an empty list created.
pack missing >/dev/null
mkdir "$scratch/reason"
windows "$scratch/reason" >"$scratch/reason/folder"
printf '"%s" 2' "$(windows "$(realpath "$helper")")" >"$scratch/reason/command"
# Past 4 GiB, where a 32-bit offset or size wraps (sparse lists): a run of
# Ctrl-Z across the 4 GiB mark, and an unended list just past it.
big_ctrlz=$(pack big-ctrlz)
group big-ctrlz 'a\n'
truncate -s $((gib4 - 503)) "$big_ctrlz/figure_list.txt"
{ printf old && head -c 1500 /dev/zero | tr '\0' '\032'; } >>"$big_ctrlz/figure_list.txt"
big_unended=$(pack big-unended)
group big-unended 'a\n'
truncate -s $gib4 "$big_unended/figure_list.txt"
printf old >>"$big_unended/figure_list.txt"
rows=(rules pieces lengths unended ctrlz missing big-ctrlz big-unended)
if [[ -n ${APPEND_FIGURES_WINE32_ROWS:-} ]]; then
  for row in $APPEND_FIGURES_WINE32_ROWS; do
    [[ " ${rows[*]} " == *" $row "* ]] || { echo "check-wine32.sh: no row $row; the rows: ${rows[*]}" >&2; exit 2; }
  done
  read -r -a rows <<<"$APPEND_FIGURES_WINE32_ROWS"
  ((${#rows[@]})) || { echo "check-wine32.sh: APPEND_FIGURES_WINE32_ROWS names no row" >&2; exit 2; }
  echo "only the rows ${rows[*]} (APPEND_FIGURES_WINE32_ROWS)"
fi
ran() { [[ " ${rows[*]} " == *" $1 "* ]]; }

# Inside the namespaces: the prefix made if need be, one wineserver, a first
# start of native wine64 with its streams on /dev/null (the helpers it starts
# stay and would hold a pipe), which shows the prefix starts, then the driver
# with every row. Each phase has a bound: only a hang reaches one.
# shellcheck disable=SC2016
runner='
  set -u
  wine64=/usr/lib/wine/wine64 server=/usr/lib/wine/wineserver
  phase() { echo "$1 $(date +%s)" >>"$scratch/phases"; }
  if [[ ! -e $WINEPREFIX/made ]]; then
    echo "making the Wine prefix $WINEPREFIX (about half a minute, once per Wine version)"
    rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
    timeout -s KILL 900 "$wine64" wineboot --init </dev/null >"$scratch/wineboot.log" 2>&1 ||
      { echo "making the Wine prefix failed or passed 900 s: $(tail -n 5 "$scratch/wineboot.log")" >&2; exit 3; }
    # Its helpers may idle on for long (a winedevice.exe once did for 25
    # minutes): they get a minute, then the server stops them and saves.
    timeout 60 "$server" -w || "$server" -k
    timeout 60 "$server" -w || exit 3
    touch "$WINEPREFIX/made"
    phase prefix
  fi
  "$server" -p
  timeout -s KILL 300 "$wine64" cmd /c exit </dev/null >/dev/null 2>&1 || { "$server" -k; exit 4; }
  phase started
  status=0
  timeout -s KILL 3000 "$wine64" "$driver" "$at_once" "$@" </dev/null >/dev/null 2>&1 || status=$?
  phase rows
  "$server" -k
  exit "$status"
'

# A relative XDG_CACHE_HOME is not one (and would land in the clone).
cache_home=${XDG_CACHE_HOME:-}
[[ $cache_home == /* ]] || cache_home=$HOME/.cache
cache=$cache_home/append-figures
version=$(/usr/lib/wine/wine64 --version | tr -c 'A-Za-z0-9.~+\n-' _)
prefix=$cache/wine-prefix-wow64-$version
mkdir -p "$cache"
# One check at a time uses the prefix; a wait past 20 minutes fails.
exec 9>>"$cache/lock"
bounded 1200 flock 9 || { echo "check-wine32.sh: $cache/lock held for 20 minutes" >&2; exit 1; }
for old in "$cache"/wine-prefix-wow64-*; do [[ $old == "$prefix" ]] || rm -rf "$old"; done
phase_done "prefix lock"

row_dirs=()
for row in "${rows[@]}" $(ran missing && echo reason); do row_dirs+=("$(windows "$scratch/$row")"); done
for attempt in 1 2; do
  rm -f "$scratch/phases"
  status=0
  # QEMU_RESERVED_VA: the emulated address space ends just past 2 GiB (Wine
  # needs a little above). With qemu's default of 4 GiB, 32-bit Wine's
  # start-up reserves the upper half 64 KiB at a time, and qemu searches
  # every page for each: a minute of the emulator per start, not 3 s.
  QEMU_RESERVED_VA=0x81000000 \
    WINEPREFIX=$prefix WINEDEBUG=-all,err+virtual WINEDLLOVERRIDES="mscoree,mshtml=" scratch=$scratch \
    at_once=${APPEND_FIGURES_WINE32_AT_ONCE:-2} driver="$(windows "$scratch/wine32-rows.exe")" \
    bounded 4500 scripts/with-qemu-i386.sh env -u DISPLAY bash -c "$runner" runner "${row_dirs[@]}" || status=$?
  # The prefix that does not start is made again, once.
  ((status == 4 && attempt == 1)) || break
  echo "the Wine prefix $prefix does not start: made again"
  rm -f "$prefix/made"
done
last=$phase_started
if [[ -f $scratch/phases ]]; then
  while read -r name at; do
    phases+=("$name $((at - last)) s")
    last=$at
  done <"$scratch/phases"
fi
phase_started=$last
case $status in
  0) ;;
  3) fail "the Wine prefix could not be made" ;;
  4) fail "the Wine prefix, made again, does not start" ;;
  124) fail "the run in the namespace passed its bound" ;;
  *) fail "the run in the namespace ended with status $status" ;;
esac

status() { if [[ -f $scratch/$1/status ]]; then tr -d '\r\n' <"$scratch/$1/status"; else echo none; fi; }
# Anything from the emulator (say "qemu: uncaught target signal 11") fails
# its row, whatever the status.
for row in "${rows[@]}" $(ran missing && echo reason); do
  ! grep -qa 'qemu' "$scratch/$row/err" 2>/dev/null || fail "$row: the emulator spoke: $(cat "$scratch/$row/err")"
done
quiet() {  # quiet ROW: no output, status 0
  [[ $(status "$1") == 0 ]] || fail "$1: status $(status "$1"), not 0: $(cat "$scratch/$1/err" 2>/dev/null)"
  [[ ! -s $scratch/$1/out && ! -s $scratch/$1/err ]] || fail "$1: printed: $(cat "$scratch/$1/out" "$scratch/$1/err" 2>/dev/null)"
}
for row in rules pieces lengths unended ctrlz; do
  ran "$row" || continue
  quiet "$row"
  cmp -s "$scratch/$row/pack/figure_list.txt" "$scratch/$row/expected" ||
    fail "$row: the list is not as expected (its lines' lengths, then the expected ones: $(tr -d '\r' <"$scratch/$row/pack/figure_list.txt" | awk '{printf "%d ", length}'); $(tr -d '\r' <"$scratch/$row/expected" | awk '{printf "%d ", length}')); it ends: $(tail -c 600 "$scratch/$row/pack/figure_list.txt" | od -c | tail -n 12)"
done
if ran missing; then
  reason=$(cat "$scratch/reason/out" 2>/dev/null || true)
  while [[ $reason == *[$'\r\n '] ]]; do reason=${reason%?}; done
  [[ $(status reason) == 0 && -n $reason ]] || fail "the system's text for ERROR_FILE_NOT_FOUND: status $(status reason), text '$reason'"
  [[ $(status missing) == 1 ]] || fail "a missing group file: status $(status missing), not 1"
  expected_message="append-figures: group19_figures.txt: $reason"$'\r\n'
  [[ $(cat "$scratch/missing/err" 2>/dev/null; echo .) == "$expected_message." ]] ||
    fail "a missing group file: standard error holds, instead of '${expected_message%$'\r\n'}' and CR LF: $(od -c "$scratch/missing/err" | head -n 8)"
  [[ ! -s $scratch/missing/out ]] || fail "a missing group file: printed on standard output: $(cat "$scratch/missing/out")"
  [[ -f $scratch/missing/pack/figure_list.txt && ! -s $scratch/missing/pack/figure_list.txt ]] ||
    fail "a missing group file: no empty list created"
fi
big() {  # big ROW SIZE: the list's size, and its end
  local list=$scratch/$1/pack/figure_list.txt
  quiet "$1"
  [[ $(stat -c %s "$list" 2>/dev/null) == "$2" && $(tail -c 8 "$list") == $'old\r\na\r' ]] ||
    fail "$1: the list has $(stat -c %s "$list" 2>/dev/null) bytes, not $2, and ends: $(tail -c 40 "$list" 2>/dev/null | od -c)"
}
! ran big-ctrlz || big big-ctrlz $((gib4 - 500 + 5))
! ran big-unended || big big-unended $((gib4 + 3 + 5))
phase_done "checked"

echo "phases: ${phases[*]/%/;}"
((failures == 0)) || { echo "the program from $(basename "$zip") under 32-bit Wine: $failures failures" >&2; exit 1; }
echo "the program from $zip under 32-bit Wine: ${#rows[@]} rows (${rows[*]}),$(ran missing && echo " the system's text,") and its imports as expected, in $(($(date +%s) - started)) seconds"
