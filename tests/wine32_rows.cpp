// Test driver for scripts/check-wine32.sh: runs every row of its table from
// one start of Wine. Built as a 64-bit program, it runs natively under
// wine64 and starts the 32-bit program as 64-bit Windows would, so the
// emulator runs only the rows themselves.
//   wine32-rows AT_ONCE ROW_FOLDER...
// AT_ONCE: how many rows run at a time. Each ROW_FOLDER holds `command` (the
// command line) and `folder` (where it runs), one line each; the row's
// standard output and error go to `out` and `err` there, its exit status
// (or `hang`, past 900 s) to `status`. Another row's process may inherit a
// row's handles; none writes to them.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

HANDLE open_for_row(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

// Runs one row to its end; its status, or why there is none.
std::string run(const std::string& dir) {
  std::string command = read_line(dir + "\\command");
  const std::string folder = read_line(dir + "\\folder");
  STARTUPINFOA info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = open_for_row("NUL", false);
  info.hStdOutput = open_for_row(dir + "\\out", true);
  info.hStdError = open_for_row(dir + "\\err", true);
  PROCESS_INFORMATION process{};
  const bool started =
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &info, &process);
  const DWORD error = GetLastError();
  for (HANDLE h : {info.hStdInput, info.hStdOutput, info.hStdError}) CloseHandle(h);
  if (!started) return "not started, error " + std::to_string(error);
  CloseHandle(process.hThread);
  DWORD code = 0;
  const bool hung = WaitForSingleObject(process.hProcess, 900000) != WAIT_OBJECT_0;
  if (hung) TerminateProcess(process.hProcess, 1);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return hung ? "hang" : std::to_string(code);
}

// Wine now and then fails to set up a new process's memory at start-up; the
// program never ran then, and is started again (as the tests do).
bool wine_failed_to_start(const std::string& dir) {
  const std::string err = read_all(dir + "\\err");
  return err.rfind("err:virtual:", 0) == 0 && err.find("wine: failed to") != std::string::npos;
}

}  // namespace

// Wine's CreateProcess returns only once the new process has started, most
// of a row's time under the emulator: each row runs on a thread of its own.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const unsigned long at_once = std::max(1ul, std::strtoul(argv[1], nullptr, 10));
  std::atomic<int> next{2};
  std::vector<std::thread> workers;
  for (unsigned long i = 0; i < at_once; ++i) {
    workers.emplace_back([&] {
      for (int row = next++; row < argc; row = next++) {
        const std::string dir = argv[row];
        std::string status;
        for (int tries = 1; tries <= 5; ++tries) {
          status = run(dir);
          if (status == "0" || status == "hang" || !wine_failed_to_start(dir)) break;
        }
        std::ofstream(dir + "\\status") << status << "\n";
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return 0;
}
