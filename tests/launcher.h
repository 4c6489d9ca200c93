#pragma once

// Starts the program the ways the fault tests need beyond Pack::run: with
// resource limits, as another user, with signals ignored or streams closed,
// or held before exec so that several runs start together. Linux only.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program_runner.h"

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr int kNobody = 65534;

// The native build's path.
const std::string& program();

// How the program is started, beyond what Pack::run offers.
struct Launch {
  // The build to start; the native one when not given.
  const Target* target = nullptr;
  // Set as a shell sets it: SIGXFSZ stays at its default, which ends the
  // program unless it ignores the signal itself.
  std::optional<rlim_t> file_size_limit = std::nullopt;
  std::optional<rlim_t> address_space_limit = std::nullopt;
  std::optional<rlim_t> descriptor_limit = std::nullopt;
  // The hard descriptor limit one above the soft one, so that the fault
  // shim can write its log without taking a descriptor the program needs
  // (the program never raises its own limit).
  bool descriptor_room_for_log = false;
  // The umask the program starts with; the test runner's when not given.
  std::optional<mode_t> umask = std::nullopt;
  bool as_nobody = false;
  // Stops before exec until resume(), so that several runs start together.
  bool stopped = false;
  // Ignored when the program starts, as nohup or a shell may leave them;
  // signals 32 and 33 included.
  std::vector<int> ignored_signals = {};
  // Blocked when the program starts, as a parent's thread may leave them.
  std::vector<int> blocked_signals = {};
  // Standard streams closed when the program starts.
  std::vector<int> closed_fds = {};
  // Standard error a pipe whose reader has gone.
  bool stderr_unread = false;
  // Standard error this descriptor, when given (the end of a pipe the test
  // keeps full, say).
  int stderr_fd = -1;
  // Words before the program's, such as with_faults() gives.
  std::vector<std::string> prefix = {};
  // The folder the program starts in; the pack's Installer folder when empty.
  fs::path folder = {};
};

// The program running in a pack's Installer folder. An unfinished run is
// killed and reaped on destruction, so no test leaves one behind.
class Started {
 public:
  explicit Started(const Pack& pack, const Launch& how = {});
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started();

  pid_t pid() const { return pid_; }
  void resume() const;
  // Sends `sig` unless the run is reaped already, when its pid may be
  // another process's (or -1, which is every process's).
  void signal(int sig) const;
  // Whether it has ended, leaving it to be reaped.
  bool has_ended() const;
  RunResult wait();
  // Waits at most `bound`, then kills the run, so a run that hangs shows up
  // as ended by SIGKILL rather than as a test that never ends.
  RunResult wait_at_most(std::chrono::milliseconds bound);

 private:
  int reap();
  // Not reaped yet, so its pid is still this run's (and never -1, which
  // kill() takes for every process).
  bool ours() const { return pid_ > 0 && !reaped_; }

  pid_t pid_ = -1;
  // The wait status of a child reaped already: one that ended before it
  // stopped (a launch that failed), or one waited for. Its pid is no longer
  // ours.
  std::optional<int> reaped_;
  fs::path capture_;
};

RunResult run(const Pack& pack, const Launch& how = {});

// Words that start the native build with tests/fault_shim.cpp preloaded and
// the given faults (NAME=VALUE, as listed there) on: a prefix for Pack::run.
// Not under the sanitizers, whose runtime must come first in the preload list.
std::vector<std::string> with_faults(const std::vector<std::string>& faults);
// `target` (the native build) started so, as a target of its own.
Target with_faults(const Target& target, const std::vector<std::string>& faults);
inline constexpr const char* kNoShimWhenSanitized = "the sanitizer runtime must be the first library preloaded";

// The run ended by itself with one message about the list.
void expect_list_failure(const RunResult& run, int error);
void expect_success(const RunResult& run);

// The list as it is now; empty while it does not exist yet.
std::string list_now(const Pack& pack);

// Waits, within a generous bound, until the list has grown to `size` bytes.
std::string wait_for_list(const Pack& pack, std::size_t size);

// Opens a FIFO's writing end once the program has opened its reading end;
// -1 if it never does.
int open_fifo_writer(const fs::path& fifo);
void feed(int fd, std::string_view bytes);

// Waits, within a generous bound, until the program sleeps in a system call
// of its own (not of the test runner's child before exec).
void wait_until_blocked(pid_t pid);
// The same, or until the run has ended.
void wait_until_blocked(const Started& run);
// Waits, within a generous bound, until every thread of the run has stopped
// (SIGSTOP, SIGTSTP), or the run has ended.
void wait_until_stopped(const Started& run);

// A group file of numbered lines of one length, the list a whole run makes
// of it after `old`, and where each appended line ends in that list.
struct NumberedLines {
  std::string group, expected;
  std::vector<std::size_t> line_ends;

  // Whether `list` is what a run stopped between two of its lines leaves.
  testing::AssertionResult is_whole_prefix(const std::string& list) const;
};
NumberedLines numbered_lines(const std::string& old, int count, std::size_t length);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Makes the group file a FIFO and returns its writing end, opened before the
// program runs: under Wine the program opens a FIFO without waiting for a
// writer and with none reads the end at once. Opened for reading too, it
// need not wait for a reader. The list starts as "old" CR LF.
Fd fifo_group_with_writer(const Pack& pack);

// Holds the list's end lock as a run of ours stalled while holding it would
// (a lock of the open file on the far byte): released when `list` closes.
testing::AssertionResult hold_end_lock(const Fd& list);

}  // namespace testing_support
