#!/usr/bin/env bash
# Checks that a Windows build runs on a bare machine from Windows XP SP3 on:
# a console program of the expected machine type that asks the loader for
# no newer Windows than XP and imports only the functions listed for its
# build, each known to exist there: scripts/windows-imports-x86.txt for the
# 32-bit build, scripts/windows-imports-x64.txt for the 64-bit one.
#   check-windows-exe.sh EXE pei-i386|pei-x86-64
set -euo pipefail
# objdump's words are read: "file format" and the rest are translated in other locales.
export LC_ALL=C
exe=$1 format=$2
# Either objdump reads either format; the release needs only the 32-bit one.
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || objdump=i686-w64-mingw32-objdump
headers=$("$objdump" -p "$exe")
fail() { echo "check-windows-exe.sh: $exe: $*" >&2; exit 1; }

grep -q "file format $format\$" <<<"$headers" || fail "not $format"
grep -qE '^Subsystem[[:space:]]+00000003' <<<"$headers" || fail "not a console program"

# XP is 5.1; 64-bit Windows began with XP x64, 5.2. One list per build, so
# that a function only 64-bit Windows has never passes in the 32-bit program.
case $format in
  pei-i386) version=5.1 allowed=$(dirname "$0")/windows-imports-x86.txt ;;
  pei-x86-64) version=5.2 allowed=$(dirname "$0")/windows-imports-x64.txt ;;
  *) fail "unknown format $format" ;;
esac
field() { awk -v name="$1" '$1 == name {print $2}' <<<"$headers"; }
for kind in OSystem Subsystem; do
  found=$(field "Major${kind}Version").$(field "Minor${kind}Version")
  [[ $found == "$version" ]] || fail "${kind}Version is $found, not $version"
done

# objdump lists each DLL's imports under its "DLL Name:" line, one per line
# as address, hint and name, up to a blank line.
imports=$(awk '/^\tDLL Name: / {dll = $3; next}
               dll != "" && /^\t[0-9a-f]+\t/ {print dll "!" $NF; next}
               /^$/ {dll = ""}' <<<"$headers")
[[ -n $imports ]] || fail "no imports found"
# DLL names are not case-sensitive, function names are.
unknown=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$allowed" |
  awk -F'!' 'NR == FNR {listed[tolower($1) "!" $2]; next} !((tolower($1) "!" $2) in listed)' - <(sort -u <<<"$imports"))
if [[ -n $unknown ]]; then
  echo "check-windows-exe.sh: $exe imports functions not in $allowed:" >&2
  sed 's/^/  /' <<<"$unknown" >&2
  echo "Before adding one there, check that its documented minimum Windows version is XP or older;" \
    "a newer one keeps the program from starting on XP and must be looked up with GetProcAddress." >&2
  exit 1
fi
echo "$exe: $format console program for Windows $version and later, $(wc -l <<<"$imports") imports, all listed:" \
  "$(awk -F'!' '{print $1}' <<<"$imports" | sort -u | paste -sd ' ')"
