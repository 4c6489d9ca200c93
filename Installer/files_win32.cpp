#include <windows.h>

#include <string>

#include "files.h"
#include "process.h"

namespace figures {

namespace {

// Nobody is locked out while we run, and the files may even be renamed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Far past any real end of the list, where no reader or writer comes.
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

// The folder part of a path, as Windows reads either slash.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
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

AppendFile::~AppendFile() {
  close_file(new_folder_);
  close_file(file_);
}

bool AppendFile::is_open() const { return file_ != kNoFile; }

namespace {

// Reading is only for the end; a list we may only write, or that another
// program shares for writing but not for reading, is still appended to, and
// its size still known.
HANDLE open_list(const char* path, DWORD disposition, bool& readable) {
  HANDLE h =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  readable = h != INVALID_HANDLE_VALUE;
  if (!readable && (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION)) {
    h = CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  }
  return h;
}

}  // namespace

SystemError AppendFile::open(const char* path) {
  path_ = path;
  // An existing list is opened as it is; only a missing one has its folder
  // opened first, so that the name this run creates can be flushed there.
  HANDLE h = open_list(path, OPEN_EXISTING, readable_);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    if (SystemError error = open_new_folder()) return error;
    // OPEN_ALWAYS: another program may create it meanwhile; never truncated.
    h = open_list(path, OPEN_ALWAYS, readable_);
    // Another program made the list meanwhile: its folder is not ours to flush.
    if (h != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS) close_file(new_folder_);
  }
  if (h == INVALID_HANDLE_VALUE) {
    const SystemError error = last_error();
    close_file(new_folder_);
    return error;
  }
  file_ = h;
  special_ = GetFileType(h) != FILE_TYPE_DISK;
  return {};
}

// A new file's name lives in its folder: flushing the file alone promises
// nothing for it. Opened before the list is created, so that a run that
// cannot have it fails before it creates the list.
SystemError AppendFile::open_new_folder() {
  const std::string folder = folder_of(path_);
  HANDLE h = CreateFileA(folder.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  new_folder_ = h;
  return {};
}

SystemError AppendFile::size(std::optional<unsigned long long>& size) {
  size.reset();
  if (special_) return {};
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(file_, &bytes)) return last_error();
  size = static_cast<unsigned long long>(bytes.QuadPart);
  return {};
}

SystemError AppendFile::read_at(std::span<char> into, unsigned long long offset, std::size_t& got) {
  got = 0;
  if (stop_requested()) return {ERROR_OPERATION_ABORTED};
  OVERLAPPED at = at_offset(offset);
  DWORD n = 0;
  if (!ReadFile(file_, into.data(), static_cast<DWORD>(into.size()), &n, &at) && GetLastError() != ERROR_HANDLE_EOF) {
    return last_error();
  }
  got = n;
  return {};
}

// Through the file pointer, which the next append sets again.
SystemError AppendFile::cut(unsigned long long size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) return last_error();
  changed_ = true;
  return {};
}

SystemError AppendFile::append(std::string_view data, std::size_t& landed) {
  landed = 0;
  if (stop_requested()) return {ERROR_OPERATION_ABORTED};
  // This offset asks the system to write at the end of the file as it is at
  // that moment.
  OVERLAPPED at_end = at_offset(~0ull);
  DWORD written = 0;
  const BOOL ok = WriteFile(file_, data.data(), static_cast<DWORD>(data.size()), &written, &at_end);
  landed = written;
  changed_ = changed_ || written > 0;
  return ok ? SystemError{} : last_error();
}

// The file pointer of a synchronous handle sits just after what our last
// write put down.
SystemError AppendFile::append_end(unsigned long long& end) {
  LARGE_INTEGER zero{}, at{};
  if (!SetFilePointerEx(file_, zero, &at, FILE_CURRENT)) return last_error();
  end = static_cast<unsigned long long>(at.QuadPart);
  return {};
}

// Windows itself fails a write that does not fit; a short one with no error
// comes from beneath (under Wine, the host's file size limit). The disk
// tells which of the two it was.
SystemError AppendFile::short_append_reason(unsigned long long) {
  ULARGE_INTEGER free{};
  const std::string folder = folder_of(path_);
  if (GetDiskFreeSpaceExA(folder.c_str(), &free, nullptr, nullptr) && free.QuadPart == 0) return {ERROR_DISK_FULL};
  return {ERROR_FILE_TOO_LARGE};
}

// A byte-range lock on Windows is mandatory: a read or write of the locked
// byte by anyone else would fail. None ever comes that far past the end.
EndLock AppendFile::try_lock_end() {
  OVERLAPPED at = at_offset(kEndLockOffset);
  if (LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return EndLock::held;
  // Windows does not tell whose lock it is: taken for one of ours.
  return GetLastError() == ERROR_LOCK_VIOLATION ? EndLock::busy : EndLock::unsupported;
}

void AppendFile::unlock_end() {
  OVERLAPPED at = at_offset(kEndLockOffset);
  UnlockFileEx(file_, 0, 1, 0, &at);
}

unsigned long AppendFile::page_size() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  return system.dwPageSize;
}

SystemError AppendFile::still_named(bool& same) {
  HANDLE named = CreateFileA(path_.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return {error};
    same = false;
    return {};
  }
  BY_HANDLE_FILE_INFORMATION now{}, open{};
  const bool known = GetFileInformationByHandle(named, &now) && GetFileInformationByHandle(file_, &open);
  const SystemError error = known ? SystemError{} : last_error();
  CloseHandle(named);
  same = now.dwVolumeSerialNumber == open.dwVolumeSerialNumber && now.nFileIndexHigh == open.nFileIndexHigh &&
         now.nFileIndexLow == open.nFileIndexLow;
  return error;
}

SystemError AppendFile::read_named_at(std::span<char> into, unsigned long long offset, std::size_t& got) {
  got = 0;
  HANDLE named =
      CreateFileA(path_.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? SystemError{} : SystemError{error};
  }
  OVERLAPPED at = at_offset(offset);
  DWORD n = 0;
  const bool read = GetFileType(named) != FILE_TYPE_DISK ||
                    ReadFile(named, into.data(), static_cast<DWORD>(into.size()), &n, &at) ||
                    GetLastError() == ERROR_HANDLE_EOF;
  const SystemError error = read ? SystemError{} : last_error();
  CloseHandle(named);
  got = n;
  return error;
}

// Once per run, not per line: a flush waits for the disk.
SystemError AppendFile::sync() {
  if (changed_ && !special_) {
    changed_ = false;
    if (!FlushFileBuffers(file_)) return last_error();
  }
  if (new_folder_ == kNoFile) return {};
  // Some file systems cannot flush a folder at all; nothing more can be done.
  const bool flushed = FlushFileBuffers(new_folder_) || GetLastError() == ERROR_INVALID_FUNCTION;
  const SystemError error = flushed ? SystemError{} : last_error();
  close_file(new_folder_);
  return error;
}

SystemError AppendFile::close() {
  close_file(new_folder_);
  return close_file(file_);
}

bool same_file(const InputFile& group, const AppendFile& list) {
  // Pipes and consoles have no file index; the call fails for them.
  BY_HANDLE_FILE_INFORMATION in{}, out{};
  return GetFileInformationByHandle(group.file_, &in) && GetFileInformationByHandle(list.file_, &out) &&
         in.dwVolumeSerialNumber == out.dwVolumeSerialNumber && in.nFileIndexHigh == out.nFileIndexHigh &&
         in.nFileIndexLow == out.nFileIndexLow;
}

}  // namespace figures
