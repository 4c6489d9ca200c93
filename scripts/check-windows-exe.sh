#!/usr/bin/env bash
# Checks that a Windows build runs on a bare machine: a console program of
# the expected machine type that imports system DLLs only.
#   check-windows-exe.sh EXE pei-i386|pei-x86-64
set -euo pipefail
exe=$1 format=$2
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
fail() { echo "check-windows-exe.sh: $exe: $*" >&2; exit 1; }

grep -q "file format $format\$" <<<"$headers" || fail "not $format"
grep -qE '^Subsystem[[:space:]]+00000003' <<<"$headers" || fail "not a console program"
dlls=$(awk '/DLL Name:/ {print $3}' <<<"$headers")
[[ -n $dlls ]] || fail "no imports found"
while read -r dll; do
  case ${dll,,} in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll | ntdll.dll) ;;
    *) fail "imports $dll, which a bare Windows machine lacks" ;;
  esac
done <<<"$dlls"
echo "$exe: $format console program, imports: $(tr '\n' ' ' <<<"$dlls")"
