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
own_wine=''
if [[ -z ${WINEPREFIX:-} ]]; then
  source scripts/wine-env.sh
  own_wine=yes
fi
wine=/usr/lib/wine/wine
# Only a hang takes this long: a run took one to two minutes under the
# emulator on a loaded two-core machine.
bound=600

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; [[ -z $own_wine ]] || /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# Wine now and then fails to set up a new process's memory at start-up; the
# program never ran then, and is started again (as the tests do).
failed_to_start() { [[ $(head -c 12 "$1") == err:virtual: ]] && grep -q 'wine: failed to' "$1"; }

# Each case in a pack of its own, $scratch/CASE/pack: standard streams go to
# $scratch/CASE/out and err, the status to $scratch/CASE/status.
pack() { mkdir -p "$scratch/$1/pack/Installer" && echo "$scratch/$1/pack"; }
run() {  # run CASE
  local dir=$scratch/$1 tries status
  for tries in 1 2 3 4 5; do
    status=0
    (cd "$dir/pack/Installer" && timeout -s KILL "$bound" "$wine" "$exe") </dev/null >"$dir/out" 2>"$dir/err" || status=$?
    failed_to_start "$dir/err" || break
  done
  echo "$status" >"$dir/status"
}

x254=$(printf 'x%.0s' {1..254}) w46=$(printf 'w%.0s' {1..46})

# The text rules: CR LF and LF line ends, a lone CR dropped, a line of 300
# bytes split at 254, an empty line, a last line without LF, and a Ctrl-Z
# ending the input. The list's last entry has no line end.
rules=$(pack rules)
printf 'a\r\nb\rc\n%s%s\n\nlast\x1ahidden\n' "$x254" "$w46" >"$rules/Installer/group19_figures.txt"
printf old >"$rules/figure_list.txt"
printf 'old\r\na\r\nbc\r\n%s\r\n%s\r\n\r\nlast\r\n' "$x254" "$w46" >"$scratch/rules/expected"
# A missing group file.
missing=$(pack missing)

# Side by side: most of a run is Wine starting up in the emulator, one
# processor each.
run rules &
run missing &
wait

status=$(cat "$scratch/rules/status")
((status == 0)) || fail "the text rules: status $status, not 0"
[[ ! -s $scratch/rules/out && ! -s $scratch/rules/err ]] ||
  fail "the text rules: printed: $(cat "$scratch/rules/out" "$scratch/rules/err")"
cmp -s "$rules/figure_list.txt" "$scratch/rules/expected" ||
  fail "the text rules: the list is not as expected: $(od -c "$rules/figure_list.txt" | head -20)"

status=$(cat "$scratch/missing/status")
((status == 1)) || fail "a missing group file: status $status, not 1"
[[ $(tr -d '\r' <"$scratch/missing/err") =~ ^append-figures:\ group19_figures\.txt:\ [^$'\n']+$ ]] ||
  fail "a missing group file: standard error holds, instead of one message: $(cat "$scratch/missing/err")"
[[ ! -s $scratch/missing/out ]] || fail "a missing group file: printed on standard output: $(cat "$scratch/missing/out")"
[[ -f $missing/figure_list.txt && ! -s $missing/figure_list.txt ]] || fail "a missing group file: no empty list created"

((failures == 0)) || exit 1
echo "the shipped 32-bit program under 32-bit Wine: the text rules and a missing group file, as on Windows"
