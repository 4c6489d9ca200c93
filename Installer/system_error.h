#pragma once

#include <string>

namespace figures {

// An error as the operating system reports it (errno on POSIX, GetLastError()
// on Windows). Zero means success.
struct SystemError {
  unsigned long code = 0;

  explicit operator bool() const { return code != 0; }
};

// The system's own text for the error, without a trailing line end: in UTF-8
// on Windows, as the C library gives it elsewhere.
std::string describe(SystemError error);

}  // namespace figures
