#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "list_end.h"
#include "list_file.h"
#include "system_error.h"

namespace figures {

class ByteSource {
 public:
  // Reads up to into.size() bytes; got is 0 at the end of the input.
  virtual SystemError read(std::span<char> into, std::size_t& got) = 0;

 protected:
  ~ByteSource() = default;
};

// Reads blocks of this size: few system calls, constant memory.
inline constexpr std::size_t kReadBlockSize = 64 * 1024;

struct AppendedLine {
  char bytes[kLongestAppend] = {};
  std::size_t size = 0;
  // Where it ended in the list; known for the first line only, the last
  // one's end being the file position once the run is over.
  unsigned long long end = 0;

  std::string_view text() const { return {bytes, size}; }
};

struct CopyResult {
  enum class Failed {
    nothing,
    reading,
    writing,
    stopped,
    // Another run of ours kept the end past the bounds.
    end_lock_timed_out,
    // The end kept moving while it was looked at.
    end_unsettled,
    // The list became shorter than the lines appended so far.
    shortened,
  };
  Failed failed = Failed::nothing;
  SystemError error;
  PartialLine partial = PartialLine::none;
  // A trailing Ctrl-Z could not be taken off, so nothing was added.
  bool end_marks_kept = false;
  // The first and the last line appended, as they went out, and where the
  // first one ended: where both still are, the lines between them are too.
  AppendedLine first, last;
};

// Appends every line of the source to the list, each with CR LF and in one
// append, before reading further. Stops at the first failure, or where the
// end is needed and stays held elsewhere: lines already appended stay,
// nothing after the failure is appended.
CopyResult copy_lines(ByteSource& from, ListFile& to, RunClock& clock);

}  // namespace figures
