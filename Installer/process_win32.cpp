#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "process.h"

namespace figures {

namespace {

std::wstring to_utf16(std::string_view utf8) {
  const int size = static_cast<int>(utf8.size());
  std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

std::string from_utf16(std::wstring_view wide, UINT code_page) {
  const int size = static_cast<int>(wide.size());
  std::string bytes(
      static_cast<std::size_t>(WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr)),
      '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), size, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
  return bytes;
}

// Set by the console handler's thread, read by the main thread.
volatile LONG stop_flag = 0;
// Set once the main thread ends a stopped run itself (its files closed, but
// for a run out of memory, whose files its exit closes).
HANDLE stopped = nullptr;

// How Windows reports a program that a Ctrl-C ended, as its own default
// handling would end us.
constexpr UINT kInterruptedStatus = 0xC000013A;  // STATUS_CONTROL_C_EXIT
// How long the handler gives the main thread to finish its line and close
// both files. The system ends us as soon as the handler returns for a closed
// console, logoff or shutdown, and a read from a pipe never fed would never
// reach a stopping point at all; both must still end the run.
constexpr DWORD kStopWaitMs = 2000;

// Runs on a thread of its own. Never returns: once the main thread has closed
// both files, or at the wait's bound, it ends the process itself, since
// returning would hand Ctrl-C back to the default handling (Wine's ends with
// status 0) and a closed console to the system's immediate end.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  InterlockedExchange(&stop_flag, 1);
  WaitForSingleObject(stopped, kStopWaitMs);
  // Not ExitProcess: it would run every library's detach code, which waits
  // forever for a lock (the C runtime's, the loader's, the heap's) that the
  // main thread, stopped wherever it was, may hold. Nothing is left to run:
  // the files are closed, or past the bound the run is ended as it stands. A
  // synchronous write to a local file completes before the main thread ends,
  // so not even that tears a line.
  TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  return TRUE;  // Not reached: a process may always end itself.
}

// A code the system has no text for, as Windows writes such codes: a status
// (the top bit set, as in 0xC000001D, which Wine hands back as a failed
// call's error when an outside SIGILL or SIGSEGV meets it) in hexadecimal, an
// error number in decimal.
std::string unknown_error(SystemError error) {
  if (error.code < 0x80000000UL) return "error " + std::to_string(error.code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", error.code & 0xFFFFFFFFUL);
  return std::string("error ") + hex;
}

}  // namespace

std::string describe(SystemError error) {
  wchar_t* text = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(error.code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = length ? from_utf16({text, length}, CP_UTF8) : unknown_error(error);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

void write_diagnostic(std::string_view line) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const std::wstring wide = to_utf16(line) + L"\r\n";
  DWORD mode = 0, written = 0;
  // A console shows UTF-16 right whatever its code page.
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // Redirected: in the code page a console would show it in, so that a
  // captured message reads right when typed there.
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  const std::string bytes = from_utf16(wide, code_page);
  WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

namespace {

const char* out_of_memory_message = "";

// Reached only when memory runs out (the program throws nothing else), even
// for the exception itself: a message a plain write can give, and status 1.
[[noreturn]] void end_out_of_memory() {
  if (stop_requested()) end_by_stop_signal();
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    WriteFile(err, out_of_memory_message, static_cast<DWORD>(std::strlen(out_of_memory_message)), &written, nullptr);
    WriteFile(err, "\r\n", 2, &written, nullptr);
  }
  ExitProcess(1);
}

// An exception nobody handles (on Windows a crash; under Wine also SIGSEGV,
// SIGILL, SIGFPE and the like sent from outside) ends the process at once
// with its code, as Windows itself does with its error box off. Wine would
// start its debugger instead, which ends the program with status 0.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

bool prepare_process(const char* out_of_memory) {
  out_of_memory_message = out_of_memory;
  std::set_terminate(end_out_of_memory);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(on_unhandled_exception);
  stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return stopped != nullptr && SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() { return stop_flag != 0; }

void end_by_stop_signal() {
  // The handler may be waiting to let the system end us (a closed console):
  // the files are closed, so it no longer needs to, and ends the process
  // itself if it wakes first, with the same status. Here the main thread
  // holds no lock, so the ordinary exit is safe.
  SetEvent(stopped);
  ExitProcess(kInterruptedStatus);
}

// GetTickCount wraps after 49.7 days; adding up unsigned differences does
// not. One thread asks, so plain statics do.
std::chrono::milliseconds ProcessClock::now() {
  static DWORD last = GetTickCount();
  static unsigned long long total = 0;
  const DWORD tick = GetTickCount();
  total += static_cast<DWORD>(tick - last);
  last = tick;
  return std::chrono::milliseconds{total};
}

bool ProcessClock::pause() {
  Sleep(static_cast<DWORD>(kPause.count()));
  return !stop_requested();
}

}  // namespace figures
