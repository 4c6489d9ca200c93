#pragma once

namespace figures {

// An error as the operating system reports it (errno on POSIX, GetLastError()
// on Windows). Zero means success.
struct SystemError {
  unsigned long code = 0;

  explicit operator bool() const { return code != 0; }
};

}  // namespace figures
