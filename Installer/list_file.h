#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "system_error.h"

// What the core asks of the figure list's file and of the run, each answer a
// system call or two. Every decision about the list is the core's; an
// implementation only calls the system, so that both platforms decide alike.
namespace figures {

// Whether we have the list's end lock.
enum class EndLock {
  held,         // we have it now
  busy,         // another run of ours has it, or a lock of another program's covers it
  unsupported,  // the file system has no such locks
};

class ListFile {
 public:
  // The list's size, or none where it has none to know (a FIFO, a device).
  virtual SystemError size(std::optional<unsigned long long>& size) = 0;
  // Whether the list can be read back; a list we may only write cannot.
  virtual bool readable() = 0;
  // Reads up to into.size() bytes from `offset`; got is 0 at the end of the
  // file. Fails once the run is to stop.
  virtual SystemError read_at(std::span<char> into, unsigned long long offset, std::size_t& got) = 0;
  // Makes the list `size` bytes long. Fails once the run is to stop.
  virtual SystemError cut(unsigned long long size) = 0;
  // One write at the list's end as it is at that moment, never a second:
  // `landed` of its bytes reached the list. A write that lands short with no
  // error of the system's is no failure here. Fails once the run is to stop.
  virtual SystemError append(std::string_view data, std::size_t& landed) = 0;
  // Where the last append ended, as the system's file position says.
  virtual SystemError append_end(unsigned long long& end) = 0;
  // The system's reason for an append that landed short at `end`.
  virtual SystemError short_append_reason(unsigned long long end) = 0;
  // A lock on one byte far past any end of the list: only our runs take it,
  // so no reader or writer of the list ever meets it.
  virtual EndLock try_lock_end() = 0;
  virtual void unlock_end() = 0;
  // The size of the system's memory pages.
  virtual unsigned long page_size() = 0;
  // Whether the list's path still names the file the lines went to.
  virtual SystemError still_named(bool& same) = 0;
  // Reads as read_at() does from the file the list's path names now, which
  // another program may have put in its place (an editor's saved copy, say);
  // got is 0 where the path names none.
  virtual SystemError read_named_at(std::span<char> into, unsigned long long offset, std::size_t& got) = 0;

 protected:
  ~ListFile() = default;
};

// The run's clock, its short pauses, and its stop flag.
class RunClock {
 public:
  // Only goes forward.
  virtual std::chrono::milliseconds now() = 0;
  // Waits at least kPause; false once the run is to stop.
  virtual bool pause() = 0;
  // Whether the run is to stop: nothing more may change the list.
  virtual bool stopping() = 0;

 protected:
  ~RunClock() = default;
};

// The shortest pause: a wait also ends after its length in pauses, so it
// ends even on a clock that stalls.
inline constexpr std::chrono::milliseconds kPause{1};

}  // namespace figures
