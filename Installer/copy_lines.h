#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "system_error.h"

namespace figures {

class ByteSource {
 public:
  // Reads up to into.size() bytes; got is 0 at the end of the input.
  virtual SystemError read(std::span<char> into, std::size_t& got) = 0;

 protected:
  ~ByteSource() = default;
};

class LineDestination {
 public:
  // The destination's last byte, or -1 when it is empty or its end can't be
  // known (a device, or a file we may only write).
  virtual SystemError last_byte(int& byte) = 0;
  // Keeps other runs of this program that hold the end waiting until
  // release_end(), so that only one of them adds a missing line end. False
  // when the end can't be had in a short time; the run then goes on alone.
  virtual bool hold_end() { return false; }
  virtual void release_end() {}
  // Appends data at the destination's current end in one piece: either all
  // of it lands or none of it stays.
  virtual SystemError append(std::string_view data) = 0;

 protected:
  ~LineDestination() = default;
};

struct CopyResult {
  enum class Failed { nothing, reading, writing };
  Failed failed = Failed::nothing;
  SystemError error;
};

// Reads blocks of this size: few system calls, constant memory.
inline constexpr std::size_t kReadBlockSize = 64 * 1024;

// Appends every line of the source to the destination, each with CR LF and
// in one append, before reading further. Stops at the first failure: lines
// already appended stay, nothing after the failure is appended.
CopyResult copy_lines(ByteSource& from, LineDestination& to);

}  // namespace figures
