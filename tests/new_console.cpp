// Test helper: starts a program in a console window of its own, as Windows
// Explorer starts a double-clicked console program, waits for it to end and
// prints its exit code in hex. The helper is not attached to that console,
// so closing the window or a key typed into it reaches only the program.
//   new-console PROGRAM
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[1], nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                      &process)) {
    return 3;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.hProcess, &code)) return 4;
  std::printf("%08lX\n", static_cast<unsigned long>(code));
  return 0;
}
