#pragma once

#include <chrono>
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

// What a destination's end looks like at one moment.
struct ListEnd {
  // The last byte, or -1 when it is empty or its end can't be known (a
  // device, or a file we may only write).
  int last_byte = -1;
  // The size is a whole number of pages: another program's write in
  // progress may show such an end for a moment, inside its line.
  bool on_page_boundary = false;
  // The size, where it can be known: while it grows, whoever holds the end
  // is still appending.
  unsigned long long size = 0;
};

enum class EndHold { held, busy, unsupported };

class LineDestination {
 public:
  virtual SystemError look_at_end(ListEnd& end) = 0;
  // Takes off the run of Ctrl-Z (kEndOfText) bytes that still ends it, the
  // old end of a text file: readers stop at the first and would never see
  // what follows. A destination without a visible end does nothing; one
  // that cannot cut its end fails, so that nothing lands where no reader
  // would see it.
  virtual SystemError drop_end_mark() { return {}; }
  // Tries once to keep other runs of this program away from the end until
  // release_end(), so that only one of them adds a missing line end.
  virtual EndHold try_hold_end() { return EndHold::unsupported; }
  virtual void release_end() {}
  // Whether every append, not only the first, must be made holding the end:
  // where the system appends in two steps (find the end, then write there),
  // two runs' lines could otherwise land on the same bytes. The end is then
  // held while the lines of one read block go out, and let go before the
  // next read, which may wait; no line goes out without it.
  virtual bool appends_need_hold() { return false; }
  // A clock that only goes forward, and a short wait on it of at least
  // kPause. pause() is false once the run is to stop; a destination that
  // cannot wait never waits.
  virtual std::chrono::milliseconds now() { return {}; }
  virtual bool pause() { return false; }
  // Appends data at the destination's current end in one piece: either all
  // of it lands or none of it stays.
  virtual SystemError append(std::string_view data) = 0;

 protected:
  ~LineDestination() = default;
};

struct CopyResult {
  // end_held: the end could not be had where every append needs it.
  enum class Failed { nothing, reading, writing, end_held };
  Failed failed = Failed::nothing;
  SystemError error;
};

// Reads blocks of this size: few system calls, constant memory.
inline constexpr std::size_t kReadBlockSize = 64 * 1024;
// The shortest pause: a wait also ends after its length in pauses, so it
// ends even on a clock that stalls.
inline constexpr std::chrono::milliseconds kPause{1};
// How long, in a whole run, a list end on a page boundary without LF is
// watched before its last byte is believed.
inline constexpr std::chrono::milliseconds kSettleWait{100};
// How long a run waits for another run of ours to let go of the end where
// only the first line needs it; then it goes on alone.
inline constexpr std::chrono::milliseconds kEndHoldWait{1000};
// Where every append needs the end: how long the list may stay as it is
// while another run holds the end before that run counts as stalled, and
// how long a run waits in all while the list grows. A run that cannot have
// the end then stops, since appending without it could overwrite lines.
inline constexpr std::chrono::milliseconds kStalledHolderWait{10'000};
inline constexpr std::chrono::milliseconds kEndHoldLongestWait{60'000};

// Appends every line of the source to the destination, each with CR LF and
// in one append, before reading further. Stops at the first failure, or
// where the end is needed and stays held elsewhere: lines already appended
// stay, nothing after the failure is appended.
CopyResult copy_lines(ByteSource& from, LineDestination& to);

}  // namespace figures
