#include <windows.h>

#include <string>

#include "files.h"
#include "line_splitter.h"

namespace figures {

namespace {

// Nobody is locked out while we run, and the files may even be renamed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Our runs agree on who adds a missing line end through a lock on one byte
// that no reader or writer of the list ever reaches.
constexpr ULONGLONG kEndLockOffset = 1ull << 62;

SystemError last_error() { return {GetLastError()}; }

SystemError close_file(NativeFile& file) {
  if (file == kNoFile) return {};
  HANDLE h = file;
  file = kNoFile;
  if (!CloseHandle(h)) return last_error();
  return {};
}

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

OVERLAPPED at_offset(ULONGLONG offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Cuts the file at `size` through the file pointer.
bool cut_at(HANDLE h, LONGLONG size) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

// Takes back the part of a line that landed, but only while it is still the
// file's end: anything after it belongs to another program. Says where the
// part stays when it can't be taken back.
AppendFile::PartialLine take_back(HANDLE h, DWORD landed) {
  // The file pointer of a synchronous handle sits just after what our write
  // put down.
  LARGE_INTEGER our_end{}, size{}, zero{};
  if (!SetFilePointerEx(h, zero, &our_end, FILE_CURRENT) || !GetFileSizeEx(h, &size)) {
    return AppendFile::PartialLine::at_end;
  }
  if (size.QuadPart != our_end.QuadPart) return AppendFile::PartialLine::before_other_data;
  return cut_at(h, our_end.QuadPart - landed) ? AppendFile::PartialLine::none : AppendFile::PartialLine::at_end;
}

// Set by the console handler's thread, read by the main thread.
volatile LONG stop_flag = 0;
// Set once the main thread has closed both files after a stop.
HANDLE stopped = nullptr;

// How Windows reports a program that a Ctrl-C ended, as its own default
// handling would end us.
constexpr UINT kInterruptedStatus = 0xC000013A;  // STATUS_CONTROL_C_EXIT
// How long the handler gives the main thread to finish its line and close
// both files. The system ends us as soon as the handler returns for a closed
// console, logoff or shutdown, and a read from a pipe never fed would never
// reach a stopping point at all; both must still end the run.
constexpr DWORD kStopWaitMs = 2000;

// Runs on a thread of its own. Never returns: after the main thread's own end
// or the wait's bound, it ends the process itself, since returning would hand
// Ctrl-C back to the default handling (Wine's ends with status 0) and a
// closed console to the system's immediate end.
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
  // A synchronous write to a local file completes before this ends the main
  // thread, so not even this fallback tears a line.
  WaitForSingleObject(stopped, kStopWaitMs);
  ExitProcess(kInterruptedStatus);
}

}  // namespace

const NativeFile kNoFile = INVALID_HANDLE_VALUE;

std::string describe(SystemError error) {
  wchar_t* text = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(error.code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = length ? from_utf16({text, length}, CP_UTF8) : "error " + std::to_string(error.code);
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

bool prepare_process() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return stopped != nullptr && SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() { return stop_flag != 0; }

void end_by_stop_signal() {
  // The handler may be waiting to let the system end us (a closed console):
  // the files are closed, so it no longer needs to.
  SetEvent(stopped);
  ExitProcess(kInterruptedStatus);
}

InputFile::~InputFile() { close_file(file_); }

bool InputFile::is_open() const { return file_ != kNoFile; }

SystemError InputFile::open(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  file_ = h;
  return {};
}

SystemError InputFile::read(std::span<char> into, std::size_t& got) {
  DWORD n = 0;
  got = 0;
  if (stop_requested()) return {ERROR_OPERATION_ABORTED};
  if (!ReadFile(file_, into.data(), static_cast<DWORD>(into.size()), &n, nullptr)) {
    // A pipe whose writer has gone is at its end, not broken.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return {};
    return last_error();
  }
  got = n;
  return {};
}

SystemError InputFile::close() { return close_file(file_); }

AppendFile::~AppendFile() { close_file(file_); }

bool AppendFile::is_open() const { return file_ != kNoFile; }

SystemError AppendFile::open(const char* path) {
  // Reading is only for the last byte; a list we may only write, or that
  // another program shares for writing but not for reading, is still
  // appended to. OPEN_ALWAYS creates a missing list and never truncates.
  HANDLE h =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  readable_ = h != INVALID_HANDLE_VALUE;
  if (!readable_ && (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION)) {
    h = CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return last_error();
  file_ = h;
  return {};
}

namespace {

// The byte before `size`, or -1 when the file has since become shorter.
SystemError read_last_byte(HANDLE h, LONGLONG size, int& last) {
  OVERLAPPED at = at_offset(static_cast<ULONGLONG>(size - 1));
  unsigned char byte = 0;
  DWORD n = 0;
  if (!ReadFile(h, &byte, 1, &n, &at) && GetLastError() != ERROR_HANDLE_EOF) return last_error();
  last = n == 1 ? byte : -1;
  return {};
}

}  // namespace

SystemError AppendFile::look_at_end(ListEnd& end) {
  end = {};
  if (!readable_ || GetFileType(file_) != FILE_TYPE_DISK) return {};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_, &size)) return last_error();
  end.size = static_cast<unsigned long long>(size.QuadPart);
  if (size.QuadPart == 0) return {};
  if (SystemError error = read_last_byte(file_, size.QuadPart, end.last_byte)) return error;
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  end.on_page_boundary = system.dwPageSize > 0 && size.QuadPart % system.dwPageSize == 0;
  return {};
}

SystemError AppendFile::drop_end_mark() {
  // Part of the first line's append: after a stop, the list stays as it is.
  if (stop_requested()) return {ERROR_OPERATION_ABORTED};
  if (!readable_ || GetFileType(file_) != FILE_TYPE_DISK) return {};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_, &size)) return last_error();
  if (size.QuadPart == 0) return {};
  int last = -1;
  if (SystemError error = read_last_byte(file_, size.QuadPart, last)) return error;
  // Something else has been appended since: the mark is no longer the end.
  if (last != static_cast<unsigned char>(kEndOfText)) return {};
  if (!cut_at(file_, size.QuadPart - 1)) {
    end_mark_kept_ = true;
    return last_error();
  }
  appended_ = true;  // changed, so flushed
  return {};
}

// Wine appends in two steps, finding the end and then writing there, so two
// runs' lines could land on the same bytes unless each append holds the end.
// Only our runs take that lock; on Windows itself it costs two calls a line.
bool AppendFile::appends_need_hold() { return true; }

EndHold AppendFile::try_hold_end() {
  OVERLAPPED at = at_offset(kEndLockOffset);
  if (LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return EndHold::held;
  // Anything but another run holding it (no lock support, say): go on alone.
  return GetLastError() == ERROR_LOCK_VIOLATION ? EndHold::busy : EndHold::unsupported;
}

void AppendFile::release_end() {
  OVERLAPPED at = at_offset(kEndLockOffset);
  UnlockFileEx(file_, 0, 1, 0, &at);
}

// GetTickCount wraps after 49.7 days; adding up unsigned differences does
// not. One thread asks, so plain statics do.
std::chrono::milliseconds AppendFile::now() {
  static DWORD last = GetTickCount();
  static unsigned long long total = 0;
  const DWORD tick = GetTickCount();
  total += static_cast<DWORD>(tick - last);
  last = tick;
  return std::chrono::milliseconds{total};
}

bool AppendFile::pause() {
  Sleep(1);
  return !stop_requested();
}

SystemError AppendFile::append(std::string_view data) {
  if (stop_requested()) return {ERROR_OPERATION_ABORTED};
  HANDLE h = file_;
  // This offset asks the system to write at the end of the file as it is at
  // that moment, as one operation.
  OVERLAPPED at_end = at_offset(~0ull);
  DWORD written = 0;
  BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, &at_end);
  appended_ = appended_ || written > 0;
  SystemError error;
  if (!ok || written != data.size()) {
    error = ok ? SystemError{ERROR_DISK_FULL} : last_error();
    if (written > 0) partial_line_ = take_back(h, written);
  }
  return error;
}

// Once per run, not per line: a flush waits for the disk. A new list's name
// needs nothing more, NTFS journals it.
SystemError AppendFile::sync() {
  if (!appended_) return {};
  appended_ = false;
  // A console or a pipe keeps nothing to flush.
  if (GetFileType(file_) != FILE_TYPE_DISK) return {};
  if (!FlushFileBuffers(file_)) return last_error();
  return {};
}

SystemError AppendFile::close() { return close_file(file_); }

bool same_file(const InputFile& group, const AppendFile& list) {
  // Pipes and consoles have no file index; the call fails for them.
  BY_HANDLE_FILE_INFORMATION in{}, out{};
  return GetFileInformationByHandle(group.file_, &in) && GetFileInformationByHandle(list.file_, &out) &&
         in.dwVolumeSerialNumber == out.dwVolumeSerialNumber && in.nFileIndexHigh == out.nFileIndexHigh &&
         in.nFileIndexLow == out.nFileIndexLow;
}

}  // namespace figures
