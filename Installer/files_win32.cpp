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

}  // namespace

const NativeFile kNoFile = INVALID_HANDLE_VALUE;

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

// The list read at an offset, for the count of its trailing Ctrl-Z.
class ListAt final : public FileAt {
 public:
  explicit ListAt(HANDLE h) : h_(h) {}

  SystemError read_at(std::span<char> into, unsigned long long offset, std::size_t& got) override {
    got = 0;
    if (stop_requested()) return {ERROR_OPERATION_ABORTED};
    OVERLAPPED at = at_offset(offset);
    DWORD n = 0;
    if (!ReadFile(h_, into.data(), static_cast<DWORD>(into.size()), &n, &at) && GetLastError() != ERROR_HANDLE_EOF) {
      return last_error();
    }
    got = n;
    return {};
  }

 private:
  HANDLE h_;
};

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
  unsigned long long marks = 0;
  ListAt list{file_};
  if (SystemError error = count_end_marks(list, static_cast<unsigned long long>(size.QuadPart), marks)) return error;
  if (marks == 0) return {};
  // Still the end? A line of ours never ends in Ctrl-Z.
  int last = -1;
  if (SystemError error = read_last_byte(file_, size.QuadPart, last)) return error;
  if (last != static_cast<unsigned char>(kEndOfText)) return {};
  if (stop_requested()) return {ERROR_OPERATION_ABORTED};
  // Another program's append between this last look at the size and the
  // cut would be lost with the marks; our own runs hold the end lock.
  LARGE_INTEGER now{};
  if (!GetFileSizeEx(file_, &now)) return last_error();
  if (now.QuadPart != size.QuadPart) return {};
  if (!cut_at(file_, size.QuadPart - static_cast<LONGLONG>(marks))) {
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
