#pragma once

#include <signal.h>

#include "system_error.h"

// Waits that a stop signal ends at once, for the POSIX file layer.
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
  const sigset_t* before() const { return &before_; }

 private:
  sigset_t before_;
};

// Waits until a FIFO or device is ready for `events`, or a stop arrives;
// `also_let_in`, a signal the caller holds, comes in during the wait too.
SystemError wait_until_ready(int fd, short events, int also_let_in = 0);

}  // namespace figures
