// The C++ runtime's thread library calls GetTickCount64 through its import
// slot, and XP's KERNEL32 has no such function: imported, it would keep the
// program from starting there at all. The slot is defined here instead, so
// the program imports nothing newer than XP.
#include <windows.h>

namespace {

ULONGLONG WINAPI tick_count_64() {
  using TickCount64 = ULONGLONG(WINAPI*)();
  // Through void (*)(), the one function type any other converts to quietly.
  const auto system_tick_count_64 = reinterpret_cast<TickCount64>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
  // Only the thread library's timed waits use it, and this program makes
  // none; on XP the 32-bit count, which wraps after 49.7 days, will do.
  return system_tick_count_64 ? system_tick_count_64() : GetTickCount();
}

}  // namespace

#ifdef _WIN64
#define TICK_COUNT_64_SLOT "__imp_GetTickCount64"
#else
#define TICK_COUNT_64_SLOT "__imp__GetTickCount64@0"
#endif

extern "C" ULONGLONG(WINAPI* const tick_count_64_slot)() __asm__(TICK_COUNT_64_SLOT) = tick_count_64;
