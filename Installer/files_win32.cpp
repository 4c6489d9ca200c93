#include <windows.h>

#include <cstdlib>
#include <string>

#include "files.h"

namespace figures {

namespace {

const std::intptr_t kClosed = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
// Nobody is locked out while we run, and the files may even be renamed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// How long a list ending on a page boundary without LF is watched before its
// last byte is believed: about a tenth of a second, in the system timer's
// coarse steps.
constexpr DWORD kSettlePauseMs = 10;
constexpr int kSettleAttempts = 10;

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

SystemError last_error() { return {GetLastError()}; }

SystemError close_handle(std::intptr_t& handle) {
  if (handle == kClosed) return {};
  HANDLE h = handle_of(handle);
  handle = kClosed;
  if (!CloseHandle(h)) return last_error();
  return {};
}

}  // namespace

std::string describe(SystemError error) {
  char* text = nullptr;
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(error.code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message = length ? std::string(text, length) : "error " + std::to_string(error.code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// Ctrl-C keeps the system's default handling here.
bool prepare_process() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  return true;
}

bool stop_requested() { return false; }

// Never called: no stop is ever requested here.
void end_by_stop_signal() { std::_Exit(1); }

InputFile::~InputFile() { close_handle(handle_); }

bool InputFile::is_open() const { return handle_ != kClosed; }

SystemError InputFile::open(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

SystemError InputFile::read(std::span<char> into, std::size_t& got) {
  DWORD n = 0;
  got = 0;
  if (!ReadFile(handle_of(handle_), into.data(), static_cast<DWORD>(into.size()), &n, nullptr)) {
    // A pipe whose writer has gone is at its end, not broken.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return {};
    return last_error();
  }
  got = n;
  return {};
}

SystemError InputFile::close() { return close_handle(handle_); }

AppendFile::~AppendFile() { close_handle(handle_); }

bool AppendFile::is_open() const { return handle_ != kClosed; }

SystemError AppendFile::open(const char* path) {
  // Reading is only for the last byte; a list we may only write is still
  // appended to. OPEN_ALWAYS creates a missing list and never truncates.
  HANDLE h =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  readable_ = h != INVALID_HANDLE_VALUE;
  if (!readable_ && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return last_error();
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

SystemError AppendFile::last_byte(int& byte) {
  byte = -1;
  HANDLE h = handle_of(handle_);
  if (!readable_ || GetFileType(h) != FILE_TYPE_DISK) return {};
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const LONGLONG page = system.dwPageSize;
  LONGLONG seen = -1;
  for (int attempt = 1;; ++attempt) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) return last_error();
    if (size.QuadPart == 0) return {};
    if (size.QuadPart != seen) {
      OVERLAPPED at{};
      ULONGLONG offset = static_cast<ULONGLONG>(size.QuadPart - 1);
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      unsigned char last = 0;
      DWORD n = 0;
      if (!ReadFile(h, &last, 1, &n, &at) && GetLastError() != ERROR_HANDLE_EOF) return last_error();
      byte = n == 1 ? last : -1;
      seen = size.QuadPart;
    }
    // Another program's write may grow the file a page at a time, so while it
    // runs the size can stop on a page boundary inside its line. A byte other
    // than LF there counts only once the size has held still a while.
    const bool maybe_mid_write = byte != '\n' && page > 0 && size.QuadPart % page == 0;
    if (!maybe_mid_write || attempt == kSettleAttempts) return {};
    Sleep(kSettlePauseMs);
  }
}

SystemError AppendFile::append(std::string_view data) {
  HANDLE h = handle_of(handle_);
  // This offset asks the system to write at the end of the file as it is at
  // that moment, as one operation.
  OVERLAPPED at_end{};
  at_end.Offset = 0xFFFFFFFF;
  at_end.OffsetHigh = 0xFFFFFFFF;
  DWORD written = 0;
  BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, &at_end);
  if (ok && written == data.size()) return {};
  SystemError error = ok ? SystemError{ERROR_DISK_FULL} : last_error();
  if (written == 0) return error;

  // Take back the part that landed, but only while it is still the file's
  // end: anything after it belongs to another program. The file pointer of a
  // synchronous handle sits just after what this write put down.
  LARGE_INTEGER our_end{}, size{}, zero{};
  if (SetFilePointerEx(h, zero, &our_end, FILE_CURRENT) && GetFileSizeEx(h, &size) &&
      size.QuadPart == our_end.QuadPart) {
    LARGE_INTEGER start{};
    start.QuadPart = our_end.QuadPart - written;
    if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) SetEndOfFile(h);
  }
  return error;
}

SystemError AppendFile::close() { return close_handle(handle_); }

}  // namespace figures
