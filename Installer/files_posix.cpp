#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"

namespace figures {

namespace {

constexpr std::intptr_t kClosed = -1;

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

SystemError last_error() { return {static_cast<unsigned long>(errno)}; }

SystemError close_handle(std::intptr_t& handle) {
  if (handle == kClosed) return {};
  int fd = fd_of(handle);
  handle = kClosed;
  // After EINTR the descriptor is gone on Linux; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

}  // namespace

std::string describe(SystemError error) { return std::strerror(static_cast<int>(error.code)); }

void suppress_error_dialogs() {}

InputFile::~InputFile() { close_handle(handle_); }

bool InputFile::is_open() const { return handle_ != kClosed; }

SystemError InputFile::open(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return last_error();
  handle_ = fd;
  return {};
}

SystemError InputFile::read(std::span<char> into, std::size_t& got) {
  for (;;) {
    ssize_t n = ::read(fd_of(handle_), into.data(), into.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

SystemError InputFile::close() { return close_handle(handle_); }

AppendFile::~AppendFile() { close_handle(handle_); }

bool AppendFile::is_open() const { return handle_ != kClosed; }

SystemError AppendFile::open(const char* path) {
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
  constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
  // Reading is only for the last byte; a list we may only write is still
  // appended to.
  int fd = ::open(path, O_RDWR | kFlags, kOwnerReadWrite);
  readable_ = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(path, O_WRONLY | kFlags, kOwnerReadWrite);
  if (fd < 0) return last_error();
  handle_ = fd;
  return {};
}

SystemError AppendFile::last_byte(int& byte) {
  byte = -1;
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return last_error();
  if (!readable_ || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  unsigned char last = 0;
  for (;;) {
    ssize_t n = ::pread(fd_of(handle_), &last, 1, st.st_size - 1);
    if (n == 1) byte = last;
    if (n >= 0) return {};
    if (errno != EINTR) return last_error();
  }
}

SystemError AppendFile::append(std::string_view data) {
  const int fd = fd_of(handle_);
  std::size_t done = 0;
  SystemError error;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      error = {ENOSPC};
      break;
    } else if (errno != EINTR) {
      error = last_error();
      break;
    }
  }
  if (done == 0 || done == data.size()) return error;

  // Take back the part that landed, but only while it is still the file's
  // end: anything after it belongs to another program. The write failure is
  // what gets reported, whether or not this succeeds.
  off_t our_end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (our_end >= 0 && ::fstat(fd, &st) == 0 && st.st_size == our_end) {
    static_cast<void>(::ftruncate(fd, our_end - static_cast<off_t>(done)));
  }
  return error;
}

SystemError AppendFile::close() { return close_handle(handle_); }

}  // namespace figures
