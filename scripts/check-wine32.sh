#!/usr/bin/env bash
# Runs the program from the release's zip under 32-bit Wine where 32-bit
# programs start only through qemu-i386, registered in namespaces of this
# check's own (scripts/with-qemu-i386.sh), never for the machine. Each run
# takes a minute or more there, so the whole suite runs the 64-bit build,
# and this is the table the shipped bytes must pass: what differs between
# the 32-bit and 64-bit builds, and one row for each kind of case in the
# byte table (tests/byte_cases.h).
#   check-wine32.sh [ZIP]
# Without ZIP it builds the release (scripts/release.sh, into a scratch
# folder) and takes the program out of that zip. One wineserver for all the
# runs, two at a time, in a 32-bit Wine prefix of its own,
# build/wine-prefix-i386, made on the first run (many minutes under the
# emulator) and kept.
# Not Ctrl-C: a SIGINT makes 32-bit Wine under qemu-i386 crash in its
# signal handler ("stack smashing detected", then SIGSEGV), which tells
# nothing of the program; the 64-bit build's Ctrl-C tests cover the same sources.
set -euo pipefail
cd "$(dirname "$0")/.."
# Wine's and the tools' words in English, and the program's messages in the
# ANSI code page of the C locale.
export LC_ALL=C
started=$(date +%s)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if (($#)); then
  zip=$(realpath "$1")
else
  scripts/release.sh --dist "$scratch/dist" >/dev/null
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

# Each row in a pack of its own, $scratch/ROW/pack.
pack() { mkdir -p "$scratch/$1/pack/Installer" && echo "$scratch/$1/pack"; }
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
# A failure: a missing group file; its message, status 1, an empty list created.
pack missing >/dev/null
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
rows=(rules pieces unended ctrlz missing big-ctrlz big-unended)

# Inside the namespaces: one wineserver, the prefix made by a first run
# with its streams on /dev/null (its helpers stay and would hold a pipe),
# then every row, two at a time. Wine now and then fails to set up a new
# process's memory at start-up; the program never ran then, and is started
# again (as the tests do). Only a hang takes 900 seconds.
# shellcheck disable=SC2016
runner='
  set -u
  export wine=/usr/lib/wine/wine
  # The prefix is made to its end, its last helper gone, before the server
  # that stays: a server stopped half-way leaves one without its system
  # files, which Wine then never completes.
  if [[ ! -e $WINEPREFIX/drive_c/windows/system32/kernel32.dll ]]; then
    echo "making the 32-bit Wine prefix $WINEPREFIX through the emulator (many minutes, once)"
    rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init </dev/null >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
  fi
  /usr/lib/wine/wineserver -p
  mkdir -p "$scratch/first/Installer"
  (cd "$scratch/first/Installer" && "$wine" "$exe") </dev/null >/dev/null 2>&1
  run() {
    local dir=$scratch/$1 tries status
    for tries in 1 2 3 4 5; do
      status=0
      (cd "$dir/pack/Installer" && timeout -s KILL 900 "$wine" "$exe") </dev/null >"$dir/out" 2>"$dir/err" || status=$?
      [[ $(head -c 12 "$dir/err") == err:virtual: ]] && grep -q "wine: failed to" "$dir/err" || break
    done
    echo "$status" >"$dir/status"
  }
  export -f run
  printf "%s\n" "$@" | xargs -P 2 -I{} bash -c "run {}"
  /usr/lib/wine/wineserver -k
'

WINEPREFIX=$PWD/build/wine-prefix-i386 WINEARCH=win32 WINEDEBUG=-all,err+virtual WINEDLLOVERRIDES="mscoree,mshtml=" \
  scratch=$scratch exe=$exe scripts/with-qemu-i386.sh env -u DISPLAY bash -c "$runner" runner "${rows[@]}"

status() { cat "$scratch/$1/status" 2>/dev/null || echo none; }
quiet() {  # quiet ROW: no output, status 0
  [[ $(status "$1") == 0 ]] || fail "$1: status $(status "$1"), not 0: $(cat "$scratch/$1/err" 2>/dev/null)"
  [[ ! -s $scratch/$1/out && ! -s $scratch/$1/err ]] || fail "$1: printed: $(cat "$scratch/$1/out" "$scratch/$1/err")"
}
for row in rules pieces unended ctrlz; do
  quiet "$row"
  cmp -s "$scratch/$row/pack/figure_list.txt" "$scratch/$row/expected" ||
    fail "$row: the list is not as expected; it ends: $(tail -c 600 "$scratch/$row/pack/figure_list.txt" | od -c | tail -n 12)"
done
[[ $(status missing) == 1 ]] || fail "a missing group file: status $(status missing), not 1"
[[ $(tr -d '\r' <"$scratch/missing/err") =~ ^append-figures:\ group19_figures\.txt:\ [^$'\n']+$ ]] ||
  fail "a missing group file: standard error holds, instead of one message: $(cat "$scratch/missing/err")"
[[ ! -s $scratch/missing/out ]] || fail "a missing group file: printed on standard output: $(cat "$scratch/missing/out")"
[[ -f $scratch/missing/pack/figure_list.txt && ! -s $scratch/missing/pack/figure_list.txt ]] ||
  fail "a missing group file: no empty list created"
big() {  # big ROW SIZE: the list's size, and its end
  local list=$scratch/$1/pack/figure_list.txt
  quiet "$1"
  [[ $(stat -c %s "$list") == "$2" && $(tail -c 8 "$list") == $'old\r\na\r' ]] ||
    fail "$1: the list has $(stat -c %s "$list") bytes, not $2, and ends: $(tail -c 40 "$list" | od -c)"
}
big big-ctrlz $((gib4 - 500 + 5))
big big-unended $((gib4 + 3 + 5))

((failures == 0)) || exit 1
echo "the program from $(basename "$zip") under 32-bit Wine: ${#rows[@]} runs (${rows[*]}) and its imports as expected, in $(($(date +%s) - started)) seconds"
