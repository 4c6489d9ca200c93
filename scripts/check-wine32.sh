#!/usr/bin/env bash
# Runs the shipped 32-bit program itself under 32-bit Wine where 32-bit
# programs start only through qemu-i386 (registered with binfmt_misc, see
# scripts/install-deps.sh wine32). The emulator makes every run take a minute or
# more, so the whole suite runs the 64-bit build there, and this is the
# small table the shipped bytes must pass:
#   - the text rules and a list without a line end, in one run;
#   - a missing group file: its message, status 1, an empty list created.
# Not Ctrl-C: a SIGINT makes 32-bit Wine under qemu-i386 crash in its signal
# handler ("stack smashing detected", then SIGSEGV), which tells nothing of
# the program; the 64-bit build's Ctrl-C tests cover the same sources.
#   check-wine32.sh [PROGRAM]   (default build/windows-x86/append-figures.exe)
# Uses the Wine prefix and wineserver of scripts/wine-env.sh, sourcing it
# when the caller has not.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/windows-x86/append-figures.exe}")
[[ -n ${WINEPREFIX:-} ]] || source scripts/wine-env.sh
wine=/usr/lib/wine/wine
# Only a hang takes this long: a run took about a minute under the emulator
# on a loaded two-core machine.
bound=600

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
pack=$scratch/pack
installer=$pack/Installer
list=$pack/figure_list.txt

# Wine now and then fails to set up a new process's memory at start-up; the
# program never ran then, and is started again (as the tests do).
failed_to_start() { [[ $(head -c 12 "$scratch/err") == err:virtual: ]] && grep -q 'wine: failed to' "$scratch/err"; }

run() {  # run: the program in the pack, standard streams in $scratch/out and err, status in $status
  local tries
  for tries in 1 2 3 4 5; do
    status=0
    (cd "$installer" && timeout -s KILL "$bound" "$wine" "$exe") </dev/null >"$scratch/out" 2>"$scratch/err" || status=$?
    failed_to_start || return 0
  done
}

fresh_pack() {
  rm -rf "$pack"
  mkdir -p "$installer"
}

x254=$(printf 'x%.0s' {1..254}) w46=$(printf 'w%.0s' {1..46})

# The text rules: CR LF and LF line ends, a lone CR dropped, a line of 300
# bytes split at 254, an empty line, a last line without LF, and a Ctrl-Z
# ending the input. The list's last entry has no line end.
fresh_pack
printf 'a\r\nb\rc\n%s%s\n\nlast\x1ahidden\n' "$x254" "$w46" >"$installer/group19_figures.txt"
printf old >"$list"
run
printf 'old\r\na\r\nbc\r\n%s\r\n%s\r\n\r\nlast\r\n' "$x254" "$w46" >"$scratch/expected"
((status == 0)) || fail "the text rules: status $status, not 0"
[[ ! -s $scratch/out && ! -s $scratch/err ]] || fail "the text rules: printed: $(cat "$scratch/out" "$scratch/err")"
cmp -s "$list" "$scratch/expected" || fail "the text rules: the list is not as expected: $(od -c "$list" | head -20)"

# A missing group file.
fresh_pack
run
((status == 1)) || fail "a missing group file: status $status, not 1"
[[ $(tr -d '\r' <"$scratch/err") =~ ^append-figures:\ group19_figures\.txt:\ [^$'\n']+$ ]] ||
  fail "a missing group file: standard error holds, instead of one message: $(cat "$scratch/err")"
[[ ! -s $scratch/out ]] || fail "a missing group file: printed on standard output: $(cat "$scratch/out")"
[[ -f $list && ! -s $list ]] || fail "a missing group file: no empty list created"

((failures == 0)) || exit 1
echo "the shipped 32-bit program under 32-bit Wine: the text rules and a missing group file, as on Windows"
