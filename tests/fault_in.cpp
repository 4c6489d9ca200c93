// Test helper: makes the main thread of every running append-figures.exe
// fault in the program's own code, as a crash would: the thread is stopped
// and sent to address zero, where its next instruction raises an access
// violation.
//   fault-in
// Exits 0 once one thread was sent, 3 where no such program runs.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstring>

int main() {
  HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
  if (processes == INVALID_HANDLE_VALUE) return 2;
  PROCESSENTRY32 process{};
  process.dwSize = sizeof process;
  DWORD pid = 0;
  for (BOOL more = Process32First(processes, &process); more && pid == 0; more = Process32Next(processes, &process)) {
    if (_stricmp(process.szExeFile, "append-figures.exe") == 0) pid = process.th32ProcessID;
  }
  THREADENTRY32 thread{};
  thread.dwSize = sizeof thread;
  DWORD tid = 0;
  for (BOOL more = Thread32First(processes, &thread); more && pid != 0 && tid == 0;
       more = Thread32Next(processes, &thread)) {
    if (thread.th32OwnerProcessID == pid) tid = thread.th32ThreadID;
  }
  CloseHandle(processes);
  if (tid == 0) return 3;
  HANDLE main_thread = OpenThread(THREAD_ALL_ACCESS, FALSE, tid);
  if (!main_thread || SuspendThread(main_thread) == static_cast<DWORD>(-1)) return 4;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (!GetThreadContext(main_thread, &context)) return 5;
#ifdef _WIN64
  context.Rip = 0;
#else
  context.Eip = 0;
#endif
  if (!SetThreadContext(main_thread, &context)) return 6;
  ResumeThread(main_thread);
  return 0;
}
