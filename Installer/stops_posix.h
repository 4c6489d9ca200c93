#pragma once

#include <signal.h>

#include "system_error.h"

// Waits that a stop signal ends at once, for the POSIX file layer and the
// process's own messages.
namespace figures {

// Holds the stop signals from its start to its end, so that one arriving
// between a look at the flag and a wait is kept for the wait, which lets it
// in (ppoll with before()) and so ends at once.
class StopsHeld {
 public:
  StopsHeld();
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;
  ~StopsHeld();
  // The mask to wait with. Null when nothing could be held: a wait then keeps
  // the mask as it is, which is right but can miss a stop that comes just
  // before it, so a wait without end must not go on (see error()).
  const sigset_t* before() const { return error_ ? nullptr : &before_; }
  // Why the stop signals could not be held; zero when they are.
  SystemError error() const { return error_; }

 private:
  sigset_t before_;
  SystemError error_;
};

// Waits until a FIFO or device is ready for `events`, or a stop arrives
// (EINTR). Fails at once, with the reason, if the stop signals cannot be held.
SystemError wait_until_ready(int fd, short events);

}  // namespace figures
