#!/usr/bin/env bash
# Holds scripts/check-windows-exe.sh to its word on tiny programs built as
# the real ones are: it must refuse a function newer than XP, which the
# headers set to XP still let through, and in the 32-bit program a function
# only 64-bit Windows has, and it must name exactly those.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/scripts/check-windows-exe.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failed=0

# expect_refused NAME COMPILER FORMAT MINOR_VERSION FUNCTION SOURCE [LINK...]
expect_refused() {
  local name=$1 cxx=$2 format=$3 minor=$4 function=$5 source=$6
  shift 6
  printf '%s\n' "$source" >"$name.cpp"
  "$cxx" -D_WIN32_WINNT=0x0501 -DWINVER=0x0501 -Wall -Wextra -Werror -O2 -static "$name.cpp" -o "$name.exe" "$@" \
    -Wl,--major-os-version,5,--minor-os-version,"$minor",--major-subsystem-version,5,--minor-subsystem-version,"$minor"
  if "$check" "$name.exe" "$format" >/dev/null 2>"$name.err"; then
    echo "FAIL: $name: the check let $function through"
    failed=1
  elif [[ $(grep '^  ' "$name.err") != "  KERNEL32.dll!$function" ]]; then
    echo "FAIL: $name: the check did not name $function alone:"
    cat "$name.err"
    failed=1
  else
    echo "ok: $name: $function refused"
  fi
}

newer='#include <windows.h>
int main() { return static_cast<int>(GetThreadId(GetCurrentThread())); }'
expect_refused newer-x86 i686-w64-mingw32-g++-posix pei-i386 1 GetThreadId "$newer"
expect_refused newer-x64 x86_64-w64-mingw32-g++-posix pei-x86-64 2 GetThreadId "$newer"

# The 32-bit import library lacks the 64-bit unwinder, so make one that has it.
printf 'LIBRARY KERNEL32.dll\nEXPORTS\nRtlLookupFunctionEntry@12\n' >unwind.def
i686-w64-mingw32-dlltool -d unwind.def -l libunwind64.a -k
expect_refused unwind-x86 i686-w64-mingw32-g++-posix pei-i386 1 RtlLookupFunctionEntry '#include <windows.h>
extern "C" __declspec(dllimport) void* WINAPI RtlLookupFunctionEntry(void*, void*, void*);
int main(int argc, char**) { return argc > 9 && RtlLookupFunctionEntry(nullptr, nullptr, nullptr); }' \
  -L. -lunwind64

exit "$failed"
