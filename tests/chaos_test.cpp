// The chaos run: random scenarios of files, signals, failures and rival
// programs, each run of the real program in them checked from outside
// against the promises, with every scenario reproducible from its seed.
//
//   APPEND_FIGURES_CHAOS_SECONDS=N    run for N seconds per build (60)
//   APPEND_FIGURES_CHAOS_SCENARIOS=N  run N scenarios instead
//   APPEND_FIGURES_CHAOS_SEED=S       replay the scenarios of seed S
//   APPEND_FIGURES_CHAOS_KEEP_GOING=1 report a failure and go on (long runs)
//   RC_PARAMS="reproduce=..."         replay one shrunk failing scenario

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidcheck.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chaos_support.h"
#include "launcher.h"

namespace chaos {

using namespace testing_support;
using namespace std::chrono_literals;

enum class Group {
  regular,
  fifo_fed,
  fifo_stalled,
  fifo_no_writer,
  link_to_list,
  hard_link_to_list,
  missing,
  directory,
  dev_null
};
enum class List {
  missing,
  regular,
  fifo_reader_takes_all,
  fifo_reader_leaves,
  fifo_no_reader,
  symlink,
  dangling_symlink,
  hard_link,
  read_only,
  write_only,
  directory,
  // Windows only: another program holds the list open, letting others read
  // it only, or write it only.
  held_sharing_reading,
  held_sharing_writing,
  // Made empty by an earlier run that had nothing to append.
  created_empty,
  dev_null
};
enum class OldEnd { empty, crlf, lf, cr, none, ctrl_z, lf_ctrl_z, ctrl_z_run, ctrl_z_inside };
enum class Foreign { none, lines, long_write, slow_lines };
// Another program holding the end lock as `flock ../figure_list.txt` would.
enum class Holder { none, end_lock_a_while, end_lock_whole_run };
// What the run under test inherits from its parent.
enum class Inherited { none, blocked_signals, ignored_signals, descriptor_limit, address_space_limit, umask };
enum class Move { none, renamed, removed };
enum class Ending {
  none,
  random_moment,
  while_blocked,
  twice,
  pause_resume,
  before_wait,
  after_open,
  stall_one,
  harmless,
  twice_by_shim
};
// Where the shim raises two signals: both as a write to the list begins, the
// first then and the second once that write is done, or the first after the
// list's open and the second as a write begins.
enum class TwoStops { in_one_write, in_then_after_write, after_open_then_in_write };
enum class Fault { none, failing_call, short_write, file_size_limit, frozen_clock };
enum class Streams { open, closed, stderr_unread, stderr_full };

const char* const kGroupNames[] = {"regular file",
                                   "FIFO fed to its end",
                                   "FIFO stalled",
                                   "FIFO nobody writes to",
                                   "symbolic link to the list",
                                   "hard link to the list",
                                   "missing",
                                   "directory",
                                   "a symbolic link to /dev/null"};
const char* const kListNames[] = {"missing",
                                  "regular file",
                                  "FIFO whose reader takes all",
                                  "FIFO whose reader leaves early",
                                  "FIFO with no reader",
                                  "symbolic link",
                                  "dangling symbolic link",
                                  "hard link",
                                  "read-only file",
                                  "write-only file",
                                  "directory",
                                  "held open by another program sharing it for reading only",
                                  "held open by another program sharing it for writing only",
                                  "empty, made by an earlier run that had nothing to append",
                                  "a symbolic link to /dev/null"};
const char* const kOldEndNames[] = {"empty",
                                    "ending in CR LF",
                                    "ending in LF",
                                    "ending in CR",
                                    "with no line end",
                                    "ending in Ctrl-Z",
                                    "ending in LF Ctrl-Z",
                                    "ending in a run of Ctrl-Z",
                                    "with a Ctrl-Z before its unended last entry"};
const char* const kForeignNames[] = {"none", "another program appending lines", "another program's one long write",
                                     "another program appending a line now and then"};
const char* const kHolderNames[] = {"none", "another program holds the end lock for a while",
                                    "another program holds the end lock for the whole run"};
const char* const kInheritedNames[] = {"nothing",          "blocked signals",     "ignored signals",
                                       "descriptor limit", "address-space limit", "umask"};
const char* const kTwoStopsNames[] = {"both as a write to the list begins",
                                      "the first as a write to the list begins, the second once it is done",
                                      "the first right after the list's open, the second as a write begins"};
const char* const kMoveNames[] = {"none", "the list renamed mid-run", "the list removed mid-run"};
const char* const kEndingNames[] = {"none",
                                    "a signal at a random moment",
                                    "a signal once every run waits",
                                    "two signals",
                                    "SIGSTOP, then SIGCONT",
                                    "a signal raised just before a wait on a FIFO, at its first",
                                    "a signal raised right after the list's open",
                                    "one run stalled, then let go on",
                                    "signals whose default is to ignore",
                                    "two signals the shim raises"};

struct Scenario {
  Group group = Group::regular;
  std::string group_bytes;
  // FIFO group: how many bytes each feed holds and the pause between feeds;
  // a stalled one is fed `fed` bytes, then stays open.
  std::vector<int> chunks;
  int pace_us = 0;
  std::size_t fed = 0;
  List list = List::regular;
  OldEnd old_end = OldEnd::crlf;
  std::string old_text;
  bool whole_pages = false;
  std::size_t reader_takes = 0;
  int rivals = 0;
  std::vector<int> rival_lines;
  Foreign foreign = Foreign::none;
  Move move = Move::none;
  int move_after_us = 0;
  Ending ending = Ending::none;
  int first_signal = 0, second_signal = 0;
  // The write to the list the shim's first stop comes in.
  int stop_write = 1;
  int signal_after_us = 0;
  Fault fault = Fault::none;
  std::string failing_call;
  // Before which first call that may wait on a FIFO a signal comes: open,
  // read or write.
  std::string wait_call;
  int nth = 1;
  int error = 0;
  std::size_t file_size_limit = 0;
  Streams streams = Streams::open;
  std::vector<int> closed_fds;
  std::size_t ctrl_z_marks = 0;
  bool earlier_group_missing = false;  // else empty
  Holder holder = Holder::none;
  int hold_ms = 0;
  int foreign_pace_ms = 0;
  Inherited inherited = Inherited::none;
  std::vector<int> inherited_signals;
  int descriptor_limit = 0;
  // Past the smallest address space the run starts with, which the runner
  // measures once: may be below it.
  int address_space_kib = 0;
  mode_t umask = 022;
  // Stall: which run (0 the run under test), by SIGSTOP or SIGTSTP, and for
  // how long.
  std::size_t stalled = 0;
  // Or the run that wrote the list's last line once the list grows: most
  // likely the one holding the end, in the middle of its block of lines.
  bool stall_writer = false;
  int stall_signal = SIGSTOP;
  int stall_ms = 0;
  std::vector<int> harmless_signals;
  TwoStops two_stops = TwoStops::in_one_write;
};

bool list_is_fifo(List l) {
  return l == List::fifo_reader_takes_all || l == List::fifo_reader_leaves || l == List::fifo_no_reader;
}
bool list_has_old_bytes(List l) {
  return l == List::regular || l == List::symlink || l == List::hard_link || l == List::read_only ||
         l == List::write_only || l == List::held_sharing_reading || l == List::held_sharing_writing;
}
// Whether a signal is ignored by the run under test, as it inherited it.
bool inherited_ignored(const Scenario& s, int sig) {
  return s.inherited == Inherited::ignored_signals &&
         std::find(s.inherited_signals.begin(), s.inherited_signals.end(), sig) != s.inherited_signals.end();
}
bool group_is_list(const Scenario& s) { return s.group == Group::link_to_list || s.group == Group::hard_link_to_list; }
// Nothing the run under test prints can be seen.
bool stderr_gone(const Scenario& s) {
  return s.streams == Streams::stderr_unread || s.streams == Streams::stderr_full ||
         std::find(s.closed_fds.begin(), s.closed_fds.end(), 2) != s.closed_fds.end();
}
// Every run blocks until a signal ends it. A run whose group file is a FIFO
// list reads it, so it opens the list and then refuses it.
bool blocks_forever(const Scenario& s) {
  return s.group == Group::fifo_stalled || s.group == Group::fifo_no_writer ||
         (s.list == List::fifo_no_reader && !(group_is_list(s) && s.rivals == 0));
}

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  // The C library names none of the signals it keeps for itself.
  const char* name = sigabbrev_np(sig);
  return name ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

std::string old_end_bytes(const Scenario& s) {
  switch (s.old_end) {
    case OldEnd::crlf:
      return "\r\n";
    case OldEnd::lf:
      return "\n";
    case OldEnd::cr:
      return "\r";
    case OldEnd::ctrl_z:
      return "\x1a";
    case OldEnd::lf_ctrl_z:
      return "\n\x1a";
    case OldEnd::ctrl_z_run:
      return std::string(s.ctrl_z_marks, '\x1a');
    case OldEnd::ctrl_z_inside:
      return "\x1az";
    case OldEnd::empty:
    case OldEnd::none:
      break;
  }
  return "";
}

std::string old_list_bytes(const Scenario& s) {
  if (!list_has_old_bytes(s.list) || s.old_end == OldEnd::empty) return "";
  std::string old = s.old_text;
  const std::string ending = old_end_bytes(s);
  if (s.whole_pages) {
    // Padded with entries in front so that the end stays as chosen.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t body = old.size() + ending.size();
    const std::size_t target = (body / page + 1) * page;
    old = std::string(target - body - 2, 'o') + "\r\n" + old;
  }
  return old + ending;
}

std::string rival_group(int rival, int lines) {
  std::string bytes;
  for (int i = 0; i < lines; ++i) bytes += "#" + std::to_string(rival) + ":" + std::to_string(i) + "\n";
  return bytes;
}

void describe(const Scenario& s, std::ostream& os) {
  os << "\n  group file: " << kGroupNames[static_cast<int>(s.group)] << ", " << s.group_bytes.size()
     << " bytes: " << shown(s.group_bytes, 240);
  if (s.group == Group::fifo_fed || s.group == Group::fifo_stalled) {
    os << "\n    fed in " << s.chunks.size() << " pieces " << s.pace_us << " us apart";
    if (s.group == Group::fifo_stalled) os << ", stalled after " << s.fed << " bytes";
  }
  os << "\n  list: " << kListNames[static_cast<int>(s.list)];
  if (list_has_old_bytes(s.list)) {
    os << ", " << kOldEndNames[static_cast<int>(s.old_end)];
    if (s.old_end == OldEnd::ctrl_z_run) os << " (" << s.ctrl_z_marks << " of them)";
    if (s.old_end != OldEnd::empty) os << " " << shown(s.old_text);
    if (s.whole_pages) os << ", a whole number of pages";
  }
  if (s.list == List::created_empty) {
    os << " (its group file " << (s.earlier_group_missing ? "missing" : "empty") << ")";
  }
  if (s.list == List::fifo_reader_leaves) os << " after " << s.reader_takes << " bytes";
  os << "\n  rivals: " << s.rivals << " other runs";
  for (int lines : s.rival_lines) os << " (" << lines << " lines)";
  os << "; " << kForeignNames[static_cast<int>(s.foreign)];
  if (s.foreign == Foreign::slow_lines) os << " (every " << s.foreign_pace_ms << " ms)";
  os << "; " << kMoveNames[static_cast<int>(s.move)];
  if (s.move != Move::none) os << " after " << s.move_after_us << " us";
  os << "; " << kHolderNames[static_cast<int>(s.holder)];
  if (s.holder == Holder::end_lock_a_while) os << " (" << s.hold_ms << " ms)";
  os << "\n  ending: " << kEndingNames[static_cast<int>(s.ending)];
  const bool signalled = s.ending != Ending::none && s.ending != Ending::pause_resume &&
                         s.ending != Ending::stall_one && s.ending != Ending::harmless;
  if (signalled) os << ", " << signal_name(s.first_signal);
  if (s.ending == Ending::before_wait) os << " before " << s.wait_call;
  if (s.ending == Ending::twice || s.ending == Ending::twice_by_shim) os << " then " << signal_name(s.second_signal);
  if (s.ending == Ending::twice_by_shim) {
    os << ", " << kTwoStopsNames[static_cast<int>(s.two_stops)];
    if (s.two_stops != TwoStops::after_open_then_in_write) os << " (write " << s.stop_write << ")";
  }
  if (s.ending == Ending::stall_one) {
    os << ", "
       << (s.stall_writer   ? std::string("the writer of the list's last line once it grows")
           : s.stalled == 0 ? std::string("the run under test")
                            : "rival " + std::to_string(s.stalled))
       << " by " << signal_name(s.stall_signal) << " for " << s.stall_ms << " ms";
  }
  if (s.ending == Ending::harmless) {
    for (int sig : s.harmless_signals) os << " " << signal_name(sig);
  }
  if (s.ending != Ending::none && s.ending != Ending::while_blocked && s.ending != Ending::before_wait &&
      s.ending != Ending::after_open && s.ending != Ending::twice_by_shim) {
    os << " after " << s.signal_after_us << " us";
  }
  os << "\n  fault: ";
  switch (s.fault) {
    case Fault::none:
      os << "none";
      break;
    case Fault::failing_call:
      os << s.failing_call << " call " << s.nth << " fails with " << strerrorname_np(s.error);
      break;
    case Fault::short_write:
      os << "write " << s.nth << " to the list lands half";
      break;
    case Fault::file_size_limit:
      os << "file size limit " << s.file_size_limit << " bytes";
      break;
    case Fault::frozen_clock:
      os << "the monotonic clock stands still";
      break;
  }
  os << "\n  standard streams: ";
  if (s.streams == Streams::open) os << "open";
  if (s.streams == Streams::stderr_unread) os << "standard error a pipe nobody reads";
  if (s.streams == Streams::stderr_full) os << "standard error a full pipe nobody reads";
  if (s.streams == Streams::closed) {
    os << "closed:";
    for (int fd : s.closed_fds) os << " " << fd;
  }
  os << "\n  inherited: " << kInheritedNames[static_cast<int>(s.inherited)];
  switch (s.inherited) {
    case Inherited::blocked_signals:
    case Inherited::ignored_signals:
      for (int sig : s.inherited_signals) os << " " << signal_name(sig);
      break;
    case Inherited::descriptor_limit:
      os << " " << s.descriptor_limit;
      break;
    case Inherited::address_space_limit:
      os << " the smallest the run starts with " << (s.address_space_kib < 0 ? "less " : "plus ")
         << std::abs(s.address_space_kib) << " KiB";
      break;
    case Inherited::umask: {
      char text[8];
      std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(s.umask));
      os << " " << text;
      break;
    }
    case Inherited::none:
      break;
  }
}

}  // namespace chaos

namespace chaos {

inline void showValue(const Scenario& s, std::ostream& os) { describe(s, os); }

// A choice by weight that shrinks towards the first choice, the plainest.
template <typename T>
rc::Gen<T> weighted(std::vector<std::pair<int, T>> table) {
  int total = 0;
  for (const auto& entry : table) total += entry.first;
  return rc::gen::map(rc::gen::inRange(0, total), [table](int at) {
    for (const auto& [weight, value] : table) {
      if (at < weight) return value;
      at -= weight;
    }
    return table.back().second;
  });
}

// Bytes that favour the text rules' edges: CR runs, Ctrl-Z, NUL, lines
// about one and several pieces long, and lines across the read block.
rc::Gen<std::string> group_bytes() {
  return rc::gen::exec([] {
    std::string bytes;
    if (*weighted<bool>({{5, false}, {1, true}})) {
      // Short entries up to a little before the 64 KiB read block's end.
      const std::size_t stop = 65536 - *rc::gen::inRange<std::size_t>(0, 600);
      for (int i = 0; bytes.size() + 8 < stop; ++i) bytes += "fill" + std::to_string(i % 1000) + "\n";
    }
    const int lines = *rc::gen::inRange(0, 10);
    const auto content = weighted<char>({{8, 'a'}, {4, 'x'}, {2, ' '}, {1, '\0'}, {1, '\r'}, {1, '\xe9'}, {1, '\xff'}});
    for (int i = 0; i < lines; ++i) {
      const std::size_t length = *rc::gen::oneOf(rc::gen::element<std::size_t>(0, 1, 253, 254, 255, 508, 509, 762),
                                                 rc::gen::inRange<std::size_t>(0, 600));
      bytes += *rc::gen::container<std::string>(length, content);
      bytes += *weighted<std::string>({{8, "\n"}, {4, "\r\n"}, {1, "\r"}, {1, "\r\r\r\n"}, {1, ""}, {1, "\x1a"}});
    }
    return bytes;
  });
}

// Every signal whose default action ends a process without a core dump, as
// the kernel has them, the C library's two below SIGRTMIN included: listed
// here, not taken from the program, so that one it leaves out shows.
std::vector<int> catchable_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGPIPE,   SIGALRM, SIGTERM, SIGUSR1,
                              SIGUSR2, SIGPROF, SIGVTALRM, SIGPOLL, SIGPWR,  SIGSTKFLT};
  constexpr int kFirstRealTime = 32;
  for (int sig = kFirstRealTime; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

rc::Gen<Scenario> scenarios(bool native) {
  return rc::gen::exec([native] {
    Scenario s;
    s.group_bytes = *group_bytes();
    s.group =
        native
            ? *weighted<Group>({{10, Group::regular},
                                {3, Group::fifo_fed},
                                {2, Group::fifo_stalled},
                                {1, Group::fifo_no_writer},
                                {1, Group::link_to_list},
                                {1, Group::hard_link_to_list},
                                {1, Group::missing},
                                {1, Group::directory},
                                {1, Group::dev_null}})
            : *weighted<Group>(
                  {{10, Group::regular}, {1, Group::link_to_list}, {1, Group::hard_link_to_list}, {1, Group::missing}});
    if (s.group == Group::fifo_fed || s.group == Group::fifo_stalled) {
      const int pieces = *rc::gen::inRange(1, 6);
      for (int i = 0; i < pieces; ++i) s.chunks.push_back(*rc::gen::inRange(1, 70000));
      s.pace_us = *rc::gen::inRange(0, 3000);
      s.fed = *rc::gen::inRange<std::size_t>(0, s.group_bytes.size() + 1);
    }
    s.list = native ? *weighted<List>({{10, List::regular},
                                       {3, List::missing},
                                       {2, List::fifo_reader_takes_all},
                                       {1, List::fifo_reader_leaves},
                                       {1, List::fifo_no_reader},
                                       {2, List::symlink},
                                       {1, List::dangling_symlink},
                                       {1, List::hard_link},
                                       // Run as another user, which only root can.
                                       {geteuid() == 0 ? 1 : 0, List::read_only},
                                       {geteuid() == 0 ? 1 : 0, List::write_only},
                                       {1, List::directory},
                                       {1, List::created_empty},
                                       {1, List::dev_null}})
                    : *weighted<List>({{10, List::regular},
                                       {3, List::missing},
                                       {2, List::symlink},
                                       {1, List::hard_link},
                                       {1, List::directory},
                                       {1, List::held_sharing_reading},
                                       {1, List::held_sharing_writing},
                                       {1, List::created_empty}});
    s.earlier_group_missing = *rc::gen::arbitrary<bool>();
    s.old_end = *rc::gen::element(OldEnd::crlf, OldEnd::empty, OldEnd::lf, OldEnd::cr, OldEnd::none, OldEnd::ctrl_z,
                                  OldEnd::lf_ctrl_z, OldEnd::ctrl_z_run, OldEnd::ctrl_z_inside);
    // Past a read block of 64 KiB too, where the count goes on in blocks.
    s.ctrl_z_marks = *weighted<std::size_t>({{3, 2}, {2, 3}, {1, 9}, {1, 70000}});
    s.old_text = *rc::gen::element<std::string>("old", "", "\xe9t\xe9", std::string(300, 'o'));
    s.whole_pages = *weighted<bool>({{2, false}, {1, true}});
    if (s.list == List::fifo_reader_leaves) s.reader_takes = *rc::gen::inRange<std::size_t>(1, 3000);

    // A reader leaving early would leave later rivals waiting for another.
    if (s.list != List::fifo_reader_leaves) s.rivals = *weighted<int>({{4, 0}, {1, 1}, {1, 2}, {1, 4}});
    for (int i = 0; i < s.rivals; ++i) s.rival_lines.push_back(*rc::gen::inRange(0, 3000));
    const bool plain_list = list_has_old_bytes(s.list) || s.list == List::missing || s.list == List::created_empty;
    if (plain_list && s.list != List::read_only && s.list != List::write_only) {
      s.foreign = *weighted<Foreign>(
          {{6, Foreign::none}, {1, Foreign::lines}, {1, Foreign::long_write}, {1, Foreign::slow_lines}});
      s.foreign_pace_ms = *rc::gen::inRange(300, 701);
    }
    // flock(1) would create a missing list; Wine's end lock is another kind.
    if (native && (list_has_old_bytes(s.list) || s.list == List::created_empty)) {
      s.holder = *weighted<Holder>({{8, Holder::none}, {1, Holder::end_lock_a_while}, {1, Holder::end_lock_whole_run}});
      s.hold_ms = *rc::gen::inRange(0, 1500);
    }
    // The lock matters where a run waits for it: an unended list, while
    // the list grows meanwhile.
    if (s.holder != Holder::none && s.list != List::read_only && s.list != List::write_only &&
        *rc::gen::arbitrary<bool>()) {
      s.old_end = OldEnd::none;
      s.foreign = Foreign::slow_lines;
    }
    // A group file that is the list would, once the list has moved, be read
    // while others append to it: its lines could be anyone's.
    // Our first line empty would look like a line end added after another
    // program's line.
    if (s.foreign != Foreign::none && !model_lines(s.group_bytes).empty() && model_lines(s.group_bytes)[0].empty()) {
      s.group_bytes.insert(0, "a");
    }
    if (native && plain_list && !group_is_list(s) && s.list != List::read_only && s.list != List::write_only) {
      s.move = *weighted<Move>({{10, Move::none}, {1, Move::renamed}, {1, Move::removed}});
      if (s.move != Move::none) s.move_after_us = *rc::gen::inRange(0, 20000);
    }

    const std::vector<int> stops = native ? catchable_signals() : std::vector<int>{SIGINT};
    // Calls on a FIFO that the run surely reaches before it could wait for
    // good: the shim raises the signal right before the first of them.
    std::vector<std::string> wait_calls;
    if (s.group == Group::fifo_fed || s.group == Group::fifo_stalled || s.group == Group::fifo_no_writer) {
      wait_calls = {"open", "read"};
    }
    if (s.list == List::fifo_no_reader) wait_calls = {"open"};
    // A stalled group file may never give a line to write.
    if ((s.list == List::fifo_reader_takes_all || s.list == List::fifo_reader_leaves) && wait_calls.empty()) {
      wait_calls = {"open", "write"};
    }
    // Rivals waiting for a reader would wait for good: only our run is told.
    const bool rivals_wait = s.list == List::fifo_no_reader && s.rivals > 0;
    // The shim knows the list by its name: /dev/null is not it.
    const int before_wait =
        native && !kSanitized && !wait_calls.empty() && !rivals_wait && s.list != List::dev_null ? 4 : 0;
    // A signal once the list is open meets the program's handler for sure:
    // one it leaves out ends it without the close it owes. Only our run is
    // told, so not where rivals would wait for good, nor where the list
    // never opens.
    // The shim knows the list by its name: /dev/null is not it.
    const int after_open = native && !kSanitized && s.list != List::fifo_no_reader && s.list != List::dev_null ? 3 : 0;
    if (blocks_forever(s)) {
      s.ending = native ? *weighted<Ending>({{1, Ending::random_moment},
                                             {1, Ending::while_blocked},
                                             {1, Ending::twice},
                                             {before_wait, Ending::before_wait},
                                             {s.rivals == 0 ? after_open : 0, Ending::after_open}})
                        : Ending::random_moment;
    } else if (native) {
      // The shim's two stops, where both meet the handler as they come.
      const bool regular = list_has_old_bytes(s.list) || s.list == List::missing || s.list == List::created_empty ||
                           s.list == List::dangling_symlink;
      s.ending = *weighted<Ending>({{6, Ending::none},
                                    {3, Ending::random_moment},
                                    {1, Ending::while_blocked},
                                    {1, Ending::twice},
                                    {1, Ending::pause_resume},
                                    {before_wait, Ending::before_wait},
                                    {after_open, Ending::after_open},
                                    {s.rivals > 0 ? 2 : 0, Ending::stall_one},
                                    {1, Ending::harmless},
                                    {regular && !kSanitized ? 2 : 0, Ending::twice_by_shim}});
    } else {
      s.ending = *weighted<Ending>({{3, Ending::none},
                                    {1, Ending::random_moment},
                                    {s.rivals > 0 ? 3 : 0, Ending::stall_one},
                                    {1, Ending::harmless}});
    }
    if (s.ending == Ending::before_wait) s.wait_call = *rc::gen::elementOf(wait_calls);
    s.first_signal = *rc::gen::elementOf(stops);
    s.second_signal = *weighted<bool>({{2, false}, {1, true}}) ? s.first_signal : *rc::gen::elementOf(stops);
    // Stalls of a moment, or past the longest bound of the program: natively
    // the end lock's second, under Wine the 10 s a holder may keep the end.
    s.stalled = static_cast<std::size_t>(*rc::gen::inRange(0, s.rivals + 1));
    s.stall_signal = *rc::gen::element(SIGSTOP, SIGTSTP);
    s.stall_writer = *weighted<bool>({{1, false}, {2, true}});
    // Under Wine also a few seconds: past the end lock's old one-second
    // bound, within the 10 s a holder may keep the end.
    s.stall_ms = *weighted<int>({{3, 0}, {native ? 0 : 2, 1}, {2, 2}}) == 0 ? *rc::gen::inRange(0, 50)
                 : !native && *rc::gen::arbitrary<bool>()                   ? *rc::gen::inRange(1500, 5000)
                 : native                                                   ? *rc::gen::inRange(1100, 1600)
                                                                            : *rc::gen::inRange(10500, 11500);
    const int harmless = *rc::gen::inRange(1, 4);
    for (int i = 0; i < harmless; ++i) {
      s.harmless_signals.push_back(*rc::gen::element(SIGWINCH, SIGCHLD, SIGURG, SIGCONT));
    }
    s.two_stops =
        *rc::gen::element(TwoStops::in_one_write, TwoStops::in_then_after_write, TwoStops::after_open_then_in_write);
    s.stop_write = s.two_stops == TwoStops::in_one_write ? *rc::gen::inRange(1, 4) : 1;
    // Most runs are over within a few milliseconds: half the moments fall there.
    s.signal_after_us =
        native ? *rc::gen::oneOf(rc::gen::inRange(0, 3000), rc::gen::inRange(0, 30000)) : *rc::gen::inRange(0, 1500000);

    if (native) {
      s.fault = *weighted<Fault>({{6, Fault::none},
                                  {2, Fault::failing_call},
                                  {1, Fault::short_write},
                                  {1, Fault::file_size_limit},
                                  {2, Fault::frozen_clock}});
      // The shim cannot be preloaded ahead of the sanitizer runtime.
      if (kSanitized && s.fault != Fault::file_size_limit) s.fault = Fault::none;
    } else {
      s.fault = *weighted<Fault>({{4, Fault::none}, {1, Fault::file_size_limit}});
    }
    s.failing_call = *rc::gen::element<std::string>("read", "write", "fdatasync", "fsync", "close");
    s.nth = *rc::gen::inRange(1, 4);
    s.error = *rc::gen::element(EIO, ENOSPC, EDQUOT, EINTR);
    // A clock that stands still matters where a wait is due: an unended
    // list of whole pages.
    if (s.fault == Fault::frozen_clock && *rc::gen::arbitrary<bool>()) {
      s.whole_pages = true;
      if (s.old_end != OldEnd::cr) s.old_end = OldEnd::none;
    }
    s.file_size_limit = old_list_bytes(s).size() + *rc::gen::inRange<std::size_t>(0, 2000);

    if (native) {
      s.streams = *weighted<Streams>(
          {{5, Streams::open}, {1, Streams::closed}, {2, Streams::stderr_unread}, {1, Streams::stderr_full}});
      if (s.streams == Streams::closed) {
        for (int fd = 0; fd <= 2; ++fd) {
          if (*rc::gen::arbitrary<bool>()) s.closed_fds.push_back(fd);
        }
      }
      // A message waits for good on a full pipe: only a stop ends it, sent
      // at a random moment or once the run waits.
      if (s.streams == Streams::stderr_full) {
        if (s.ending != Ending::random_moment && s.ending != Ending::twice) s.ending = Ending::while_blocked;
        if (*weighted<bool>({{2, false}, {1, true}})) s.first_signal = SIGPIPE;
      }
    }

    // The state the run under test inherits.
    const bool nobody = s.list == List::read_only || s.list == List::write_only;
    s.inherited = native ? *weighted<Inherited>({{12, Inherited::none},
                                                 {1, Inherited::blocked_signals},
                                                 {1, Inherited::ignored_signals},
                                                 // The sanitizer runtime needs descriptors of its own.
                                                 {nobody || kSanitized ? 0 : 3, Inherited::descriptor_limit},
                                                 {kSanitized ? 0 : 1, Inherited::address_space_limit},
                                                 {1, Inherited::umask}})
                         : *weighted<Inherited>({{8, Inherited::none}, {1, Inherited::umask}});
    if (s.inherited == Inherited::blocked_signals || s.inherited == Inherited::ignored_signals) {
      // Stop signals, the C library's two and those whose default is to
      // ignore; often the very signal the ending sends.
      std::vector<int> pool = catchable_signals();
      pool.insert(pool.end(), {SIGWINCH, SIGCHLD, SIGURG, SIGTSTP});
      const int count = *rc::gen::inRange(1, 6);
      for (int i = 0; i < count; ++i) s.inherited_signals.push_back(*rc::gen::elementOf(pool));
      if (*rc::gen::arbitrary<bool>()) s.inherited_signals.push_back(s.first_signal);
      if (*weighted<bool>({{2, false}, {1, true}})) s.inherited_signals.push_back(*rc::gen::element(32, 33));
    }
    // A run that would wait for good needs a stop that is not ignored.
    if (s.inherited == Inherited::ignored_signals && (blocks_forever(s) || s.streams == Streams::stderr_full)) {
      std::erase(s.inherited_signals, s.first_signal);
    }
    // Down to the standard streams and one for the loader, which opens each
    // library in turn: the fewest a run starts with.
    // Five leave the group file and the list each one, and the list's
    // folder none: the place where what a run needs must be had first.
    s.descriptor_limit = *weighted<int>({{1, 4}, {5, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}});
    // That folder is needed by a run that creates the list.
    if (s.inherited == Inherited::descriptor_limit && s.list == List::regular && s.holder == Holder::none &&
        *weighted<bool>({{1, false}, {2, true}})) {
      s.list = List::missing;
    }
    s.address_space_kib = 4 * *rc::gen::oneOf(rc::gen::inRange(-256, 1), rc::gen::inRange(0, 1024));
    // Masks that shut out all but the list's maker: only root writes such a
    // list again, or reads it to check.
    s.umask = geteuid() == 0 ? *rc::gen::element<mode_t>(0277, 0777, 0077, 0022, 0)
                             : *rc::gen::element<mode_t>(0077, 0022, 0);
    return s;
  });
}

// ---------------------------------------------------------------------------
// Running one scenario.

// Only a hang outlasts these.
constexpr auto kNativeHangBound = 20s;
// A run ended by Ctrl-C under Wine: the low byte of its status code.
constexpr int kWineCtrlCStatus = 0x3A;
constexpr auto kWineHangBound = 90s;
// A file size limit must leave room for the messages and the shim's log.
constexpr std::size_t kLeastFileSizeLimit = 1024;

// The outcome of one run of the program in a scenario.
struct RunOutcome {
  int writer = kMainRun;
  RunResult result;
  std::vector<std::string> model;  // what it may append, in order
  std::string log;                 // the shim's record of calls on the list
  bool hung = false;
};

// A thread that is stopped and joined on destruction. What it throws is
// thrown again by finish(): thrown on in the thread, it would end the whole
// runner, its scenario unreported.
class Helper {
 public:
  Helper() = default;
  template <typename Body>
  void start(Body body) {
    thread_ = std::thread([this, body] {
      try {
        body(stop_);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void finish() {
    join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }
  ~Helper() { join(); }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::exception_ptr error_;
};

void sleep_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Waits, within a generous bound, until the run sleeps in a system call of
// the program's own or has ended.
void wait_until_blocked_or_ended(const Started& run) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const fs::path proc = "/proc/" + std::to_string(run.pid());
  while (std::chrono::steady_clock::now() < deadline) {
    if (run.has_ended()) return;
    std::error_code ignored;
    std::string state;
    std::ifstream(proc / "stat") >> state >> state >> state;
    if (fs::read_symlink(proc / "exe", ignored) == fs::canonical(program()) && state == "S") return;
    std::this_thread::sleep_for(1ms);
  }
}

// Waits, within a generous bound, until the run is stopped or has ended.
void wait_until_stopped_or_ended(const Started& run) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (run.has_ended()) return;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(run.pid()), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

struct Verdict {
  std::vector<std::string> faults;
  // Lines lost, torn or out of place: under Wine these may be the two-step
  // append's doing where another program appends.
  std::vector<std::string> line_faults;
  // Faults that Wine's own file layer makes, not the program.
  std::vector<std::string> wine_faults;
  bool defaulted_ctrl_c = false;
  int late_line_ends = 0;
  int wine_start_failures = 0;
};

// The smallest address space the run under test starts in and ends with
// status 0, with `command`'s libraries: measured once, as it hangs on the
// system's libraries, not on the scenario.
rlim_t smallest_address_space(const Target& target) {
  static std::optional<rlim_t> smallest;
  if (smallest) return *smallest;
  Target command = target;
  command.command = with_faults({"FIGURES_FAULT_LOG=/dev/null"});
  command.command.front() = "/usr/bin/env";
  command.command.insert(command.command.end(), target.command.begin(), target.command.end());
  auto works = [&](rlim_t limit) {
    Pack pack;
    write_file(pack.group(), "a\n");
    Launch how;
    how.target = &command;
    how.address_space_limit = limit;
    return run(pack, how).exit_status == 0;
  };
  rlim_t low = 1 << 20, high = 256 << 20;
  if (!works(high)) throw std::runtime_error("the program does not start in 256 MiB of address space");
  while (high - low > 16 << 10) {
    const rlim_t middle = (low + high) / 2 / 4096 * 4096;
    (works(middle) ? high : low) = middle;
  }
  smallest = high;
  std::cout << "The run under test starts in " << high / 1024 << " KiB of address space" << std::endl;
  return high;
}

// Empty too where the file goes away meanwhile (a list moved mid-run).
std::string read_or_empty(const fs::path& path) {
  std::error_code ignored;
  if (!fs::is_regular_file(path, ignored)) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return bytes.str();
}

class ScenarioRun {
 public:
  ScenarioRun(const Scenario& s, const Target& target) : s_(s), target_(target) {}
  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;
  // Where the runner itself threw: the runs go first, since helpers may wait
  // on them (a FIFO's other end) or on the release (a Windows holder). The
  // helpers are joined here, not as members: those go after what the
  // helpers use (the FIFO reader's buffer and lock, the foreign lines).
  ~ScenarioRun() {
    started_.clear();
    std::ofstream(pack_.root() / "release");
    for (Helper* helper : {&locker_, &holder_, &feeder_, &foreign_, &mover_, &reader_}) helper->join();
  }

  Verdict run();

 private:
  void prepare();
  void start_runs();
  void end_runs();
  std::size_t last_writer_once_grown();
  void check(Verdict& verdict);
  void check_run(const RunOutcome& run, const std::vector<std::string>& lines, bool list_seen, Verdict& verdict);
  bool torn_foreign_only(const std::vector<std::string>& lines) const;
  Launch launch_for(int writer);

  const Scenario& s_;
  const Target& target_;
  Pack pack_;
  std::string old_;
  fs::path keep_;  // a second name of the list, for the bytes after a move
  fs::path logs_;
  std::vector<Target> commands_;
  std::vector<std::unique_ptr<Started>> started_;
  std::vector<RunOutcome> outcomes_;
  Helper feeder_, reader_, foreign_, mover_, holder_, locker_;
  // Standard error kept full: its reading end, never read, and its writing end.
  Fd full_read_, full_write_;
  std::optional<RunOutcome> earlier_;
  std::string read_from_fifo_;
  std::mutex read_lock_;
  std::vector<std::string> foreign_lines_;
  std::size_t lines_before_stop_ = std::string::npos;
  bool reader_left_ = false;
  // A cut of the list's end may take a rival's lines appended in its instant.
  bool cut_may_lose_ = false;
};

Launch ScenarioRun::launch_for(int writer) {
  Launch how;
  how.stopped = true;
  how.as_nobody = s_.list == List::read_only || s_.list == List::write_only;
  // Every run of ours, so that a new list's mode is known whoever made it.
  if (s_.inherited == Inherited::umask) how.umask = s_.umask;
  if (writer != kMainRun) {
    how.folder = pack_.root() / ("Rival" + std::to_string(writer));
    return how;
  }
  if (s_.fault == Fault::file_size_limit) {
    how.file_size_limit = std::max(s_.file_size_limit, kLeastFileSizeLimit);
    // Wine's WriteFile then comes back short instead of the process ending.
    if (!target_.native) how.ignored_signals = {SIGXFSZ};
  }
  if (s_.streams == Streams::closed) how.closed_fds = s_.closed_fds;
  how.stderr_unread = s_.streams == Streams::stderr_unread;
  if (s_.streams == Streams::stderr_full) how.stderr_fd = full_write_.get();
  switch (s_.inherited) {
    case Inherited::blocked_signals:
      how.blocked_signals = s_.inherited_signals;
      break;
    case Inherited::ignored_signals:
      how.ignored_signals.insert(how.ignored_signals.end(), s_.inherited_signals.begin(), s_.inherited_signals.end());
      break;
    case Inherited::descriptor_limit:
      how.descriptor_limit = static_cast<rlim_t>(s_.descriptor_limit);
      how.descriptor_room_for_log = true;
      break;
    case Inherited::address_space_limit:
      how.address_space_limit =
          static_cast<rlim_t>(static_cast<long long>(smallest_address_space(target_)) + s_.address_space_kib * 1024LL);
      break;
    case Inherited::umask:
    case Inherited::none:
      break;
  }
  return how;
}

void ScenarioRun::prepare() {
  const fs::path root = pack_.root();
  logs_ = root / "logs";
  fs::create_directory(logs_);
  fs::permissions(logs_, fs::perms::all);
  fs::create_directory(root / "real");
  old_ = old_list_bytes(s_);
  const fs::path real = root / "real" / "figure_list.txt";
  switch (s_.list) {
    case List::missing:
      break;
    case List::regular:
      write_file(pack_.list(), old_);
      break;
    case List::fifo_reader_takes_all:
    case List::fifo_reader_leaves:
    case List::fifo_no_reader:
      mkfifo(pack_.list().c_str(), 0666);
      break;
    case List::symlink:
      write_file(real, old_);
      fs::create_symlink(real, pack_.list());
      break;
    case List::dangling_symlink:
      fs::create_symlink(real, pack_.list());
      break;
    case List::hard_link:
      write_file(real, old_);
      fs::create_hard_link(real, pack_.list());
      break;
    case List::read_only:
      write_file(pack_.list(), old_);
      fs::permissions(pack_.list(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      break;
    case List::write_only:
      write_file(pack_.list(), old_);
      fs::permissions(pack_.list(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
      break;
    case List::directory:
      fs::create_directory(pack_.list());
      break;
    case List::held_sharing_reading:
    case List::held_sharing_writing:
      write_file(pack_.list(), old_);
      break;
    case List::created_empty:
      break;
    case List::dev_null:
      fs::create_symlink("/dev/null", pack_.list());
      break;
  }
  if (s_.move != Move::none && fs::exists(pack_.list())) {
    keep_ = root / "real" / "kept";
    fs::create_hard_link(pack_.list(), keep_);
  }

  switch (s_.group) {
    case Group::regular:
      write_file(pack_.group(), s_.group_bytes);
      break;
    case Group::fifo_fed:
    case Group::fifo_stalled:
    case Group::fifo_no_writer:
      mkfifo(pack_.group().c_str(), 0666);
      break;
    case Group::link_to_list:
      fs::create_symlink("../figure_list.txt", pack_.group());
      break;
    case Group::hard_link_to_list:
      if (linkat(AT_FDCWD, pack_.list().c_str(), AT_FDCWD, pack_.group().c_str(), AT_SYMLINK_FOLLOW) != 0) {
        fs::create_symlink("../figure_list.txt", pack_.group());
      }
      break;
    case Group::missing:
      break;
    case Group::directory:
      fs::create_directory(pack_.group());
      break;
    case Group::dev_null:
      fs::create_symlink("/dev/null", pack_.group());
      break;
  }

  outcomes_.push_back({kMainRun, {}, model_lines(s_.group_bytes, s_.group != Group::fifo_stalled), "", false});
  if (s_.group == Group::fifo_stalled) outcomes_[0].model = model_lines(s_.group_bytes.substr(0, s_.fed), false);
  if (s_.group == Group::fifo_no_writer || s_.group == Group::dev_null) outcomes_[0].model.clear();
  for (int rival = 1; rival <= s_.rivals; ++rival) {
    const fs::path folder = root / ("Rival" + std::to_string(rival));
    fs::create_directory(folder);
    const std::string bytes = rival_group(rival, s_.rival_lines[static_cast<std::size_t>(rival - 1)]);
    write_file(folder / "group19_figures.txt", bytes);
    outcomes_.push_back({rival, {}, model_lines(bytes), "", false});
  }

  // Made here, so that a run's umask or user cannot keep the shim from
  // adding to its log.
  std::vector<std::string> names = {"earlier"};
  for (int writer = kMainRun; writer <= kMaxRivals; ++writer) names.push_back(std::to_string(writer));
  for (const std::string& name : names) {
    write_file(logs_ / name, "");
    fs::permissions(logs_ / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  }
  for (const RunOutcome& outcome : outcomes_) {
    const int writer = outcome.writer;
    Target command = target_;
    if (target_.native && !kSanitized) {
      std::vector<std::string> faults = {"FIGURES_FAULT_LOG=" + (logs_ / std::to_string(writer)).string()};
      if (writer == kMainRun && s_.fault == Fault::failing_call) {
        faults.push_back("FIGURES_FAULT_CALL=" + s_.failing_call + ":" + std::to_string(s_.nth) + ":" +
                         std::to_string(s_.error));
      }
      if (writer == kMainRun && s_.fault == Fault::short_write) {
        faults.push_back("FIGURES_FAULT_SHORT_WRITE=" + std::to_string(s_.nth));
      }
      if (writer == kMainRun && s_.fault == Fault::frozen_clock) faults.push_back("FIGURES_FAULT_FROZEN_CLOCK=1");
      if (writer == kMainRun && s_.ending == Ending::after_open) {
        faults.push_back("FIGURES_FAULT_STOP_AFTER_OPEN=" + std::to_string(s_.first_signal));
      }
      if (writer == kMainRun && s_.ending == Ending::before_wait) {
        faults.push_back("FIGURES_FAULT_STOP_BEFORE_WAIT=" + s_.wait_call + ":" + std::to_string(s_.first_signal));
      }
      if (writer == kMainRun && s_.ending == Ending::twice_by_shim) {
        const std::string first = std::to_string(s_.first_signal), second = std::to_string(s_.second_signal);
        const std::string nth = std::to_string(s_.stop_write);
        switch (s_.two_stops) {
          case TwoStops::in_one_write:
            faults.push_back("FIGURES_FAULT_STOP_IN_WRITE=" + nth + ":" + first + "," + second);
            break;
          case TwoStops::in_then_after_write:
            faults.push_back("FIGURES_FAULT_STOP_IN_WRITE=" + nth + ":" + first);
            faults.push_back("FIGURES_FAULT_STOP_AFTER_WRITE=" + second);
            break;
          case TwoStops::after_open_then_in_write:
            faults.push_back("FIGURES_FAULT_STOP_AFTER_OPEN=" + first);
            faults.push_back("FIGURES_FAULT_STOP_IN_WRITE=" + nth + ":" + second);
            break;
        }
      }
      command.command = with_faults(faults);
      // Started executes its first word without a search of PATH.
      command.command.front() = "/usr/bin/env";
      command.command.insert(command.command.end(), target_.command.begin(), target_.command.end());
    }
    commands_.push_back(command);
  }
}

void ScenarioRun::start_runs() {
  if (s_.list == List::created_empty) {
    // An earlier run with nothing to append makes the list, empty.
    const fs::path folder = pack_.root() / "Earlier";
    fs::create_directory(folder);
    if (!s_.earlier_group_missing) write_file(folder / "group19_figures.txt", "");
    Target command = target_;
    if (target_.native && !kSanitized) {
      command.command = with_faults({"FIGURES_FAULT_LOG=" + (logs_ / "earlier").string()});
      command.command.front() = "/usr/bin/env";
      command.command.insert(command.command.end(), target_.command.begin(), target_.command.end());
    }
    Launch how;
    how.target = &command;
    how.folder = folder;
    if (s_.inherited == Inherited::umask) how.umask = s_.umask;
    earlier_ = RunOutcome{kMainRun, testing_support::run(pack_, how), {}, read_or_empty(logs_ / "earlier"), false};
  }
  if (s_.streams == Streams::stderr_full) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    full_read_ = Fd(ends[0]);
    full_write_ = Fd(ends[1]);
    const std::string block(4096, 'f');
    while (write(full_write_.get(), block.data(), block.size()) > 0) {
    }
    while (write(full_write_.get(), block.data(), 1) > 0) {
    }
    // The run's writes wait for room, as on any pipe.
    fcntl(full_write_.get(), F_SETFL, fcntl(full_write_.get(), F_GETFL) & ~O_NONBLOCK);
  }
  if (s_.holder != Holder::none) {
    Fd locked(open(pack_.list().c_str(), O_RDONLY | O_CLOEXEC));
    if (locked.get() < 0 || flock(locked.get(), LOCK_EX) != 0) throw std::runtime_error("cannot lock the list");
    auto held = std::make_shared<Fd>(std::move(locked));
    const int hold_ms = s_.holder == Holder::end_lock_a_while ? s_.hold_ms : -1;
    locker_.start([held, hold_ms](const std::atomic<bool>& stop) {
      for (int waited = 0; !stop && (hold_ms < 0 || waited < hold_ms); ++waited) std::this_thread::sleep_for(1ms);
      held->reset();
    });
  }
  if (s_.list == List::held_sharing_reading || s_.list == List::held_sharing_writing) {
    const bool writing = s_.list == List::held_sharing_writing;
    auto over = std::make_shared<std::atomic<bool>>(false);
    holder_.start([this, writing, over](const std::atomic<bool>&) {
      const Target holder{"holder",
                          {target_.command.front(), windows_helper("hold-file"), "../figure_list.txt", "../held",
                           "../release", writing ? "share-write" : "share-read"}};
      // Told too when it cannot start, or the wait below would never end.
      try {
        pack_.run(holder);
      } catch (...) {
        *over = true;
        throw;
      }
      *over = true;
    });
    // A holder that cannot hold the list ends at once; one that holds it lets
    // go after 30 s at the most.
    while (!*over && !fs::exists(pack_.root() / "held")) std::this_thread::sleep_for(10ms);
  }
  if (list_is_fifo(s_.list) && s_.list != List::fifo_no_reader) {
    // Open before any run, so that every run finds a reader.
    const int fd = open(pack_.list().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    reader_.start([this, fd](const std::atomic<bool>& stop) {
      Fd reading(fd);
      char block[65536];
      for (;;) {
        // Looked at before the read: lines written just before the stop
        // are still read.
        const bool last = stop;
        const ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
          std::lock_guard hold(read_lock_);
          read_from_fifo_.append(block, static_cast<std::size_t>(n));
          if (s_.list == List::fifo_reader_leaves && read_from_fifo_.size() >= s_.reader_takes) {
            reader_left_ = true;
            return;
          }
          continue;
        }
        if (last) return;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    Launch how = launch_for(outcomes_[i].writer);
    how.target = &commands_[i];
    started_.push_back(std::make_unique<Started>(pack_, how));
  }
  for (auto& run : started_) run->resume();

  if (s_.group == Group::fifo_fed || s_.group == Group::fifo_stalled) {
    feeder_.start([this](const std::atomic<bool>& stop) {
      // Only once the run has opened its end; a run that never does is over
      // before long.
      int fd = -1;
      while (!stop && fd < 0) {
        fd = open(pack_.group().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(1ms);
      }
      Fd writer(fd);
      if (fd < 0) return;
      fcntl(writer.get(), F_SETFL, fcntl(writer.get(), F_GETFL) & ~O_NONBLOCK);
      const std::size_t end = s_.group == Group::fifo_stalled ? s_.fed : s_.group_bytes.size();
      std::size_t at = 0;
      for (std::size_t i = 0; at < end && !stop; ++i) {
        const std::size_t size =
            std::min<std::size_t>(static_cast<std::size_t>(s_.chunks[i % s_.chunks.size()]), end - at);
        if (write(writer.get(), s_.group_bytes.data() + at, size) != static_cast<ssize_t>(size)) return;
        at += size;
        sleep_us(s_.pace_us);
      }
      // Stalled: the writer stays until the runs are over.
      while (s_.group == Group::fifo_stalled && !stop) std::this_thread::sleep_for(1ms);
    });
  }
  if (s_.foreign != Foreign::none) {
    if (s_.foreign == Foreign::lines) {
      // Enough to go on for the whole of a run under Wine too.
      for (int i = 0; i < 20000; ++i) foreign_lines_.push_back("@f:" + std::to_string(i));
    } else if (s_.foreign == Foreign::slow_lines) {
      for (int i = 0; i < 1000; ++i) foreign_lines_.push_back("@s:" + std::to_string(i));
    } else {
      // Far inside the settle wait, which a longer write may outlast.
      foreign_lines_.push_back("@" + std::string(1 << 18, 'L'));
    }
    foreign_.start([this](const std::atomic<bool>& stop) {
      Fd list(open(pack_.list().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      for (const std::string& line : foreign_lines_) {
        // The slow one waits before its first line too: a run that found the
        // list unended then sees it grow while it waits for the end.
        if (s_.foreign == Foreign::slow_lines) {
          for (int waited = 0; waited < s_.foreign_pace_ms && !stop; ++waited) std::this_thread::sleep_for(1ms);
        }
        if (stop || list.get() < 0) return;
        const std::string bytes = line + "\r\n";
        if (write(list.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
        if (s_.foreign != Foreign::slow_lines) sleep_us(100);
      }
    });
  }
  if (s_.move != Move::none) {
    mover_.start([this](const std::atomic<bool>&) {
      sleep_us(s_.move_after_us);
      std::error_code ignored;
      if (s_.move == Move::renamed) fs::rename(pack_.list(), pack_.root() / "real" / "renamed", ignored);
      if (s_.move == Move::removed) fs::remove(pack_.list(), ignored);
    });
  }
}

std::size_t ScenarioRun::last_writer_once_grown() {
  const auto deadline = std::chrono::steady_clock::now() + (target_.native ? 2s : 15s);
  auto all_ended = [this] {
    return std::all_of(started_.begin(), started_.end(), [](const auto& run) { return run->has_ended(); });
  };
  while (std::chrono::steady_clock::now() < deadline && !all_ended()) {
    const std::string list = read_or_empty(pack_.list());
    if (list.size() > old_.size() && list.ends_with("\r\n")) {
      const std::size_t from = list.rfind("\r\n", list.size() - 3);
      const std::string_view last = std::string_view(list).substr(
          from == std::string::npos ? 0 : from + 2, list.size() - 2 - (from == std::string::npos ? 0 : from + 2));
      for (std::size_t i = 0; i < outcomes_.size(); ++i) {
        if (outcomes_[i].writer == writer_of(last)) return i;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::min(s_.stalled, started_.size() - 1);
}

void ScenarioRun::end_runs() {
  auto send_all = [this](int sig) {
    for (auto& run : started_) run->signal(sig);
  };
  switch (s_.ending) {
    case Ending::none:
      break;
    case Ending::random_moment:
      sleep_us(s_.signal_after_us);
      send_all(s_.first_signal);
      break;
    case Ending::while_blocked:
      for (auto& run : started_) wait_until_blocked_or_ended(*run);
      if (s_.rivals == 0 && s_.foreign == Foreign::none && s_.move == Move::none && s_.list == List::regular) {
        // A run seen waiting may wake (a FIFO group fed meanwhile) and write
        // lines before the signal lands: held still, its list as read is
        // its list at the signal.
        const Started& run = *started_.front();
        run.signal(SIGSTOP);
        wait_until_stopped_or_ended(run);
        const ListLines now = split_list(read_or_empty(pack_.list()), old_, true);
        if (now.fault.empty()) lines_before_stop_ = now.by_writer[kMainRun].size();
        send_all(s_.first_signal);
        run.signal(SIGCONT);
      } else {
        send_all(s_.first_signal);
      }
      break;
    case Ending::twice:
      sleep_us(s_.signal_after_us);
      send_all(s_.first_signal);
      sleep_us(s_.signal_after_us % 2000);
      send_all(s_.second_signal);
      break;
    case Ending::before_wait:
    case Ending::after_open:
      break;
    case Ending::pause_resume:
      sleep_us(s_.signal_after_us);
      send_all(SIGSTOP);
      sleep_us(s_.signal_after_us % 50000);
      send_all(SIGCONT);
      break;
    case Ending::stall_one: {
      std::size_t which = std::min(s_.stalled, started_.size() - 1);
      if (s_.stall_writer) {
        which = last_writer_once_grown();
      } else {
        sleep_us(s_.signal_after_us);
      }
      const Started& run = *started_[which];
      run.signal(s_.stall_signal);
      std::this_thread::sleep_for(std::chrono::milliseconds(s_.stall_ms));
      run.signal(SIGCONT);
      break;
    }
    case Ending::harmless:
      for (int sig : s_.harmless_signals) {
        sleep_us(s_.signal_after_us / static_cast<int>(s_.harmless_signals.size()));
        send_all(sig);
      }
      break;
    case Ending::twice_by_shim:
      break;
  }
  const auto bound = target_.native ? kNativeHangBound : kWineHangBound;
  const auto hang_deadline = std::chrono::steady_clock::now() + bound;
  for (std::size_t i = 0; i < started_.size(); ++i) {
    // Every run shares one bound: a hang is a hang whichever run it is, and
    // five hung runs cost one bound, not five.
    const auto left = std::max(hang_deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
    outcomes_[i].result = started_[i]->wait_at_most(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    outcomes_[i].hung = outcomes_[i].result.signal == SIGKILL;
    outcomes_[i].log = read_or_empty(logs_ / std::to_string(outcomes_[i].writer));
  }
  write_file(pack_.root() / "release", "");
  locker_.finish();
  holder_.finish();
  feeder_.finish();
  foreign_.finish();
  mover_.finish();
  reader_.finish();
}

Verdict ScenarioRun::run() {
  prepare();
  start_runs();
  end_runs();
  Verdict verdict;
  check(verdict);
  return verdict;
}

void ScenarioRun::check(Verdict& verdict) {
  auto fault = [&](const std::string& what) { verdict.faults.push_back(what); };
  auto line_fault = [&](const std::string& what) { verdict.line_faults.push_back(what); };

  if (s_.group == Group::regular && read_file(pack_.group()) != s_.group_bytes) fault("the group file changed");

  // Where the runs' lines are: the list, a FIFO's reader, and after a move
  // both the old file and a new one a later run may have made.
  struct Place {
    std::string bytes, old;
    bool end_seen;
  };
  std::vector<Place> places;
  const bool end_seen = s_.list != List::write_only && s_.list != List::held_sharing_writing;
  bool list_seen = true;
  if (list_is_fifo(s_.list)) {
    places.push_back({read_from_fifo_, "", false});
  } else if (s_.list == List::directory || s_.list == List::dev_null) {
    list_seen = false;
  } else if (s_.move != Move::none) {
    if (!keep_.empty()) places.push_back({read_file(keep_), old_, end_seen});
    places.push_back({read_or_empty(pack_.list()), "", false});
    places.push_back({read_or_empty(pack_.root() / "real" / "renamed"), "", false});
    // A list made after the move may be the renamed one or a new one.
    if (!keep_.empty() && fs::exists(pack_.root() / "real" / "renamed")) places.pop_back();
  } else {
    const fs::path file = s_.list == List::symlink || s_.list == List::hard_link || s_.list == List::dangling_symlink
                              ? pack_.root() / "real" / "figure_list.txt"
                              : pack_.list();
    places.push_back({read_or_empty(file), old_, end_seen});
  }

  std::vector<std::vector<std::string>> lines(kWriters);
  std::vector<std::size_t> maybe_late;
  // A part of a line that could not be taken back is reported; it may end
  // the list.
  // With standard error gone the report cannot show: a failed run whose
  // write was cut short may have left it.
  // A stopped run says nothing, so a part it could not take back (from a
  // FIFO, say) is left unreported.
  const RunResult& main_result = outcomes_[0].result;
  const bool writes_cut = s_.fault == Fault::short_write || s_.fault == Fault::file_size_limit ||
                          (s_.fault == Fault::failing_call && s_.failing_call == "write");
  // A run of ours that was stopped or failed may have taken the old list's
  // trailing Ctrl-Z off and written nothing.
  const bool some_run_stopped = std::any_of(outcomes_.begin(), outcomes_.end(), [](const RunOutcome& o) {
    return o.hung || o.result.signal != 0 || o.result.exit_status != 0;
  });
  // Cutting the list back (a trailing Ctrl-Z, a part of a failed write)
  // loses what another program appends in the instant before the cut: the
  // window POSIX leaves. Its lines must still come whole and in order.
  cut_may_lose_ = old_.ends_with('\x1a') || writes_cut;
  const bool part_left = main_result.err.find("a partly written line remains") != std::string::npos ||
                         (stderr_gone(s_) && main_result.exit_status == 1) ||
                         (writes_cut && (main_result.signal != 0 || main_result.exit_status == kWineCtrlCStatus));
  for (Place& place : places) {
    const std::size_t last_end = place.bytes.rfind("\r\n");
    if (part_left && !place.bytes.ends_with("\r\n")) {
      const bool after_old = last_end != std::string::npos && last_end + 2 > place.old.size();
      place.bytes.resize(std::min(place.bytes.size(), after_old ? last_end + 2 : place.old.size()));
    }
    ListLines split =
        split_list(place.bytes, place.old, place.end_seen, s_.rivals > 0, some_run_stopped, cut_may_lose_);
    if (!split.fault.empty()) {
      const std::string what = "list: " + split.fault + "; the list: " + shown(place.bytes, 400);
      // Another program's appends come after the old bytes, Wine's or not.
      if (split.in_old_bytes) {
        fault(what);
      } else {
        line_fault(what);
      }
      continue;
    }
    // In a FIFO the part cannot be taken back, and others' lines follow.
    if (split.parts.size() > (part_left ? 1 : 0)) {
      line_fault("a part of a line of ours before another writer's line, unreported: " + shown(split.parts.front()) +
                 "; the run printed " + shown(outcomes_[0].result.err));
    }
    for (std::size_t at : split.maybe_late) maybe_late.push_back(lines[kMainRun].size() + at);
    for (int w = 0; w < kWriters; ++w) {
      auto& into = lines[static_cast<std::size_t>(w)];
      const auto& from = split.by_writer[static_cast<std::size_t>(w)];
      into.insert(into.end(), from.begin(), from.end());
    }
  }
  std::size_t next_foreign = 0;
  for (const std::string& line : lines[kForeign]) {
    while (next_foreign < foreign_lines_.size() && foreign_lines_[next_foreign] != line && cut_may_lose_)
      ++next_foreign;
    if (next_foreign == foreign_lines_.size() || foreign_lines_[next_foreign] != line) {
      line_fault("another program's lines were changed, torn or reordered");
      break;
    }
    ++next_foreign;
  }
  verdict.late_line_ends = drop_late_line_ends(lines[kMainRun], maybe_late, outcomes_[0].model);
  // A part left in place may look like a whole line: a rival of ours, seeing
  // an entry without its line end, ends it before its own first line.
  auto& ours = lines[kMainRun];
  const auto& model = outcomes_[0].model;
  if (part_left && !ours.empty() && ours.size() <= model.size() && !is_prefix(ours, model) &&
      model[ours.size() - 1].starts_with(ours.back()) && is_prefix({ours.begin(), ours.end() - 1}, model)) {
    ours.pop_back();
  }
  for (const RunOutcome& run : outcomes_)
    check_run(run, lines[static_cast<std::size_t>(run.writer)], list_seen, verdict);

  const bool stop_after_open = s_.ending == Ending::after_open || (s_.ending == Ending::twice_by_shim &&
                                                                   s_.two_stops == TwoStops::after_open_then_in_write);
  if (stop_after_open && !inherited_ignored(s_, s_.first_signal) && !lines[kMainRun].empty() &&
      outcomes_[0].result.signal != 0) {
    fault(std::to_string(lines[kMainRun].size()) + " lines landed after a stop that came before the first");
  }
  if (lines_before_stop_ != std::string::npos && !inherited_ignored(s_, s_.first_signal) &&
      lines[kMainRun].size() > lines_before_stop_ + 1) {
    fault(std::to_string(lines[kMainRun].size() - lines_before_stop_) +
          " lines landed after the stop signal, where at most the one in progress may");
  }

  // An earlier run with nothing to append made the list: empty, and with
  // its name flushed, whatever its status.
  if (earlier_) {
    const RunResult& r = earlier_->result;
    const int expected = s_.earlier_group_missing ? 1 : 0;
    if (r.exit_status != expected || r.signal != 0) {
      fault("the earlier run with nothing to append ended with status " + std::to_string(r.exit_status) +
            (r.signal ? " by " + signal_name(r.signal) : "") + ", not " + std::to_string(expected) + ": " +
            shown(r.err));
    }
    if (target_.native && !kSanitized) {
      if (std::string why = flush_fault(earlier_->log); !why.empty()) fault("the earlier run: " + why);
      if (earlier_->log.find('n') == std::string::npos) {
        fault("the earlier run did not create the list (calls on the list: " + earlier_->log + ")");
      }
    }
  }
  // A new list's mode: 0600 less the umask (natively; Wine gives its own).
  if (s_.inherited == Inherited::umask && target_.native && s_.foreign == Foreign::none &&
      (s_.list == List::missing || s_.list == List::dangling_symlink || s_.list == List::created_empty)) {
    const fs::path file = s_.list == List::dangling_symlink ? pack_.root() / "real" / "figure_list.txt" : pack_.list();
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) != (0600 & ~s_.umask)) {
      char text[64];
      std::snprintf(text, sizeof text, "a new list got mode %04o under umask %04o", st.st_mode & 07777u,
                    static_cast<unsigned>(s_.umask));
      fault(text);
    }
  }

  // Wine appends in two steps: another program appending at the same time,
  // which takes no end lock, can overwrite our lines there and we its. That
  // excuses lines lost or torn, nothing else.
  auto& into = !target_.native && s_.foreign != Foreign::none ? verdict.wine_faults : verdict.faults;
  into.insert(into.end(), verdict.line_faults.begin(), verdict.line_faults.end());
  verdict.line_faults.clear();
}

// Under Wine a line of ours written where another program's line landed
// after our look at the size leaves that line's rest, untagged: taken for
// the run under test's. Whether `lines` may be only such rests.
bool ScenarioRun::torn_foreign_only(const std::vector<std::string>& lines) const {
  if (target_.native || s_.foreign == Foreign::none) return false;
  return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::any_of(foreign_lines_.begin(), foreign_lines_.end(), [&](const std::string& foreign) {
      return foreign.size() > line.size() && foreign.ends_with(line);
    });
  });
}

void ScenarioRun::check_run(const RunOutcome& run, const std::vector<std::string>& lines, bool list_seen,
                            Verdict& verdict) {
  const std::string who = run.writer == kMainRun ? "the run under test" : "rival " + std::to_string(run.writer);
  auto fault = [&](const std::string& what) { verdict.faults.push_back(who + ": " + what); };
  auto line_fault = [&](const std::string& what) { verdict.line_faults.push_back(who + ": " + what); };
  const RunResult& r = run.result;
  const bool main = run.writer == kMainRun;
  std::vector<int> sent;
  if (s_.ending == Ending::random_moment || s_.ending == Ending::while_blocked) sent = {s_.first_signal};
  if (s_.ending == Ending::twice) sent = {s_.first_signal, s_.second_signal};
  if ((s_.ending == Ending::before_wait || s_.ending == Ending::after_open) && main) sent = {s_.first_signal};
  if (s_.ending == Ending::twice_by_shim && main) sent = {s_.first_signal, s_.second_signal};
  // A signal the parent ignored changes nothing.
  if (main) std::erase_if(sent, [&](int sig) { return inherited_ignored(s_, sig); });
  const bool was_sent = std::find(sent.begin(), sent.end(), r.signal) != sent.end();
  // The loader refuses a run below the address space it needs to start.
  // Its message to a standard error nobody reads ends the loader by SIGPIPE.
  // The shim marks the log once the loader is done: the program never
  // started where that mark is missing.
  const bool loader_refused =
      (r.exit_status == 127 && r.signal == 0) || (r.signal == SIGPIPE && s_.streams == Streams::stderr_unread);
  if (main && s_.inherited == Inherited::address_space_limit && loader_refused &&
      (kSanitized || run.log.find('+') == std::string::npos)) {
    if (!lines.empty()) fault("lines in the list from a run the loader refused");
    return;
  }

  if (run.hung) {
    fault("still running after the hang bound: a hang");
    return;
  }
  if (!target_.native && wine_failed_to_start(r)) {
    if (!lines.empty()) {
      const std::string what = "lines in the list from a run Wine never started";
      if (torn_foreign_only(lines)) {
        line_fault(what);
      } else {
        fault(what);
      }
    }
    ++verdict.wine_start_failures;
    return;
  }
  // Lines lost to a cut: the cut takes what landed in one instant.
  constexpr std::size_t kMostLostToACut = 4;
  const std::size_t lost = cut_may_lose_ && !main ? lost_in_one_gap(lines, run.model) : 0;
  const bool cut_took_some = lost > 0 && lost <= kMostLostToACut;
  if (list_seen && !cut_took_some && !is_prefix(lines, run.model)) {
    line_fault("its lines are not the first lines of what its group file makes: " + std::to_string(lines.size()) +
               " lines, first differing at " + [&] {
                 std::size_t i = 0;
                 while (i < lines.size() && i < run.model.size() && lines[i] == run.model[i]) ++i;
                 return std::to_string(i) + (i < lines.size() ? ": " + shown(lines[i]) : std::string());
               }());
  }
  if (!r.out.empty()) fault("printed to standard output: " + shown(r.out));

  if (!target_.native) {
    if (r.exit_status == kWineCtrlCStatus) {
      if (s_.ending != Ending::random_moment) fault("ended with the Ctrl-C status with no Ctrl-C");
      // A failure reported before the Ctrl-C came is no fault.
      if (!r.err.empty() && !message_fault(r.err, "\r\n").empty()) fault("a stopped run printed " + shown(r.err));
      return;
    }
    // A Ctrl-C before Wine has started the program ends Wine itself.
    if (r.signal != 0) {
      if (!was_sent) fault("ended by " + signal_name(r.signal) + ", which nobody sent");
      if (!r.err.empty()) fault("a run ended by a signal printed " + shown(r.err));
      return;
    }
  } else if (r.signal != 0) {
    // The run under test reads a FIFO list when it is its group file too,
    // until it sees that and leaves.
    const bool pipe_gone = r.signal == SIGPIPE && ((s_.list == List::fifo_reader_leaves && reader_left_) ||
                                                   (list_is_fifo(s_.list) && group_is_list(s_) && !main));
    if (!was_sent && !pipe_gone) fault("ended by " + signal_name(r.signal) + ", which nobody sent");
    // The first stop decides: the shim raises the second only once the
    // first has met the handler.
    if (s_.ending == Ending::twice_by_shim && main && was_sent && sent.front() != r.signal) {
      fault("ended by " + signal_name(r.signal) + ", the second of two stops, not by the first, " +
            signal_name(sent.front()));
    }
    // A stopped run flushes what it appended and closes the list first: a
    // signal the program does not catch ends it without either.
    // A run out of memory leaves the list unflushed, as documented; a stop
    // then ends it by its signal. Where standard error cannot be seen, its
    // message cannot tell.
    const bool out_of_memory = s_.inherited == Inherited::address_space_limit &&
                               (stderr_gone(s_) || r.err.find("out of memory") != std::string::npos);
    const bool logged = !list_is_fifo(s_.list) && s_.move == Move::none && !kSanitized && !out_of_memory;
    if (logged && was_sent && run.log.find('w') != std::string::npos) {
      const std::size_t flush = run.log.find_first_of("Ss", run.log.find_last_of("wx"));
      if (flush == std::string::npos || run.log.find_first_of("ck", flush) == std::string::npos) {
        fault("ended by " + signal_name(r.signal) +
              " without flushing and closing the list first (calls on the list: " + run.log + ")");
      }
    }
    // Whenever it lands, once the list is open: every open is closed first.
    const auto count = [&](const char* events) {
      return std::count_if(run.log.begin(), run.log.end(), [&](char c) { return std::strchr(events, c) != nullptr; });
    };
    if (logged && was_sent && count("on") != count("ck")) {
      fault("ended by " + signal_name(r.signal) + " without closing the list first (calls on the list: " + run.log +
            ")");
    }
    // A failure reported before the stop arrived is no fault; anything else
    // printed is.
    if (!r.err.empty() && !message_fault(r.err, "\n").empty()) {
      fault("a run ended by a signal printed " + shown(r.err));
    }
    return;
  }
  const bool ctrl_c_sent = !target_.native && s_.ending == Ending::random_moment;
  if (r.exit_status == 0) {
    if (!r.err.empty()) fault("status 0 with a message: " + shown(r.err));
    // Wine's default Ctrl-C handling may end the run with 0 before it starts.
    const bool defaulted = ctrl_c_sent && (lines.empty() || torn_foreign_only(lines));
    // A device read and written is no list reading its own lines: not refused.
    const bool refused = s_.list != List::missing && s_.list != List::dangling_symlink && s_.list != List::dev_null;
    if (main && group_is_list(s_) && refused && !defaulted) {
      fault("status 0 with a group file that is the list, which must be refused");
    }
    // A FIFO list loses what is left in it when its last reader leaves: one
    // that leaves early, or the run under test, which reads it as its group
    // file until it sees that and leaves, while rivals of ours write to it.
    const bool reader_may_lose = s_.list == List::fifo_reader_leaves || (list_is_fifo(s_.list) && group_is_list(s_));
    if (list_seen && s_.move == Move::none && !reader_may_lose &&
        lines.size() + (cut_took_some ? lost : 0) != run.model.size()) {
      // Wine's default Ctrl-C handling, before the program's handler is in
      // place, ends it with 0 and nothing written.
      if (ctrl_c_sent && lines.empty()) {
        verdict.defaulted_ctrl_c = true;
      } else {
        line_fault("status 0 with " + std::to_string(lines.size()) + " of its " + std::to_string(run.model.size()) +
                   " lines in the list");
      }
    }
    // The flush came after the last write, and worked; and the folder's,
    // where the run may have made the list.
    const bool regular_list = !list_is_fifo(s_.list) && s_.move == Move::none && target_.native && !kSanitized;
    // An interrupted call may be made again; any other failure must show.
    const bool retried = main && s_.fault == Fault::failing_call && s_.error == EINTR;
    if (regular_list) {
      if (std::string why = flush_fault(run.log, retried); !why.empty()) fault(why);
    }
    return;
  }
  if (r.exit_status == 1) {
    const std::string line_end = target_.native ? "\n" : "\r\n";
    // Nothing can show a message when standard error is gone.
    if (!(main && stderr_gone(s_))) {
      if (std::string why = message_fault(r.err, line_end); !why.empty()) fault("status 1 with " + why);
    }
    // Nothing stood in a plain run's way: an interrupted call is made again.
    const bool interrupted_only = s_.fault == Fault::failing_call && s_.error == EINTR;
    // Signals whose default is to ignore, or that the parent ignored, are
    // no ending; nor is a stall natively, where the end lock's wait is
    // bounded and then the run goes on as if alone.
    const bool unstopped = s_.ending == Ending::none || s_.ending == Ending::harmless ||
                           (s_.ending == Ending::stall_one && target_.native) ||
                           (main && sent.empty() && (s_.ending == Ending::random_moment || s_.ending == Ending::twice));
    const bool limited = s_.inherited == Inherited::descriptor_limit || s_.inherited == Inherited::address_space_limit;
    const bool plain =
        (!main || ((s_.group == Group::regular || s_.group == Group::dev_null) &&
                   (s_.fault == Fault::none || interrupted_only) && !limited && s_.streams != Streams::stderr_full)) &&
        (s_.list == List::missing || s_.list == List::regular || s_.list == List::symlink ||
         s_.list == List::dangling_symlink || s_.list == List::hard_link || s_.list == List::fifo_reader_takes_all ||
         s_.list == List::created_empty || s_.list == List::dev_null) &&
        s_.move == Move::none && unstopped;
    if (plain) fault("status 1 where nothing failed: " + shown(r.err));
    // What a run needs is had before its first line: too few descriptors
    // fail it with nothing appended, so that running it again adds no line
    // twice.
    if (main && s_.inherited == Inherited::descriptor_limit && s_.fault == Fault::none && !lines.empty() &&
        r.err.find(std::strerror(EMFILE)) != std::string::npos) {
      fault("ran out of descriptors after appending " + std::to_string(lines.size()) + " lines: " + shown(r.err));
    }
    return;
  }
  fault("exit status " + std::to_string(r.exit_status));
}

// ---------------------------------------------------------------------------
// The run: scenarios in batches of one seed each until the time or the count
// is up; a failure is shrunk, within a bound, to its smallest form.

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class QuietListener final : public rc::detail::TestListener {
 public:
  void onTestCaseFinished(const rc::detail::CaseDescription&) override {}
  void onShrinkTried(const rc::detail::CaseDescription&, bool) override {}
  void onTestFinished(const rc::detail::TestMetadata&, const rc::detail::TestResult&) override {}
};

struct Summary {
  int scenarios = 0;
  int wine_breakages = 0;
  int defaulted_ctrl_c = 0;
  int late_line_ends = 0;
  int wine_start_failures = 0;
  std::string first_wine_breakage;
};

void run_chaos(const Target& target) {
  using Clock = std::chrono::steady_clock;
  const std::string seconds_text = from_environment("APPEND_FIGURES_CHAOS_SECONDS");
  const std::string count_text = from_environment("APPEND_FIGURES_CHAOS_SCENARIOS");
  const std::string seed_text = from_environment("APPEND_FIGURES_CHAOS_SEED");
  // A whole number, all of it, within `most`: anything else would run a
  // different length or seed than asked, or none at all, and pass.
  auto number = [](const char* name, const std::string& text, std::uint64_t least, std::uint64_t most) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < least || value > most) {
      throw std::invalid_argument(std::string(name) + "=" + text + ": not a whole number from " +
                                  std::to_string(least) + " to " + std::to_string(most));
    }
    return value;
  };
  // Ten years: any longer overflows the clock.
  constexpr std::uint64_t kMostSeconds = 10ull * 366 * 24 * 3600;
  const auto seconds = std::chrono::seconds(
      seconds_text.empty() ? 60 : number("APPEND_FIGURES_CHAOS_SECONDS", seconds_text, 1, kMostSeconds));
  const long long count =
      count_text.empty() ? -1
                         : static_cast<long long>(number("APPEND_FIGURES_CHAOS_SCENARIOS", count_text, 1, 1ull << 40));
  const std::uint64_t seed = seed_text.empty() ? (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()
                                               : number("APPEND_FIGURES_CHAOS_SEED", seed_text, 0, UINT64_MAX);
  const bool native = target.native;
  const bool keep_going = !from_environment("APPEND_FIGURES_CHAOS_KEEP_GOING").empty();
  // The sanitizer build draws its scenarios without the shim: its seeds
  // replay there only.
  const std::string build = target.name + (kSanitized ? " (sanitizer)" : "");
  std::cout << "Chaos run on the " << build << " build, seed " << seed << " (replay: APPEND_FIGURES_CHAOS_SEED=" << seed
            << ")" << std::endl;

  Summary summary;
  // A scenario that fails is run again while shrinking; past this budget the
  // smallest form found so far is the one reported.
  constexpr auto kShrinkBudget = 120s;
  std::optional<Clock::time_point> shrink_deadline;
  const auto deadline = Clock::now() + seconds;
  bool failed = false;
  int failures = 0;
  std::string last_broke;
  // What broke in each failing scenario, by its words.
  std::map<std::string, std::string> broken;
  auto property = [&] {
    const bool shrinking = shrink_deadline.has_value();
    if (!shrinking && ((count < 0 && Clock::now() > deadline) || (count >= 0 && summary.scenarios >= count))) return;
    const Scenario s = *scenarios(native);
    std::ostringstream words;
    describe(s, words);
    // RapidCheck runs the smallest failing scenario once more for its report:
    // past the budget, a scenario that failed fails again with its words.
    if (shrinking && Clock::now() > *shrink_deadline) {
      if (const auto broke = broken.find(words.str()); broke != broken.end()) RC_FAIL(broke->second);
      return;
    }
    if (!shrinking) ++summary.scenarios;
    Verdict verdict;
    try {
      verdict = ScenarioRun(s, target).run();
    } catch (const std::exception& e) {
      // The runner's own failure, shrunk and reported like any other.
      verdict.faults.push_back(std::string("the runner itself failed: ") + e.what());
    }
    if (!verdict.wine_faults.empty() && !shrinking) {
      if (summary.wine_breakages++ == 0) {
        summary.first_wine_breakage = verdict.wine_faults.front() + words.str();
      }
    }
    if (verdict.defaulted_ctrl_c && !shrinking) ++summary.defaulted_ctrl_c;
    if (verdict.late_line_ends > 0 && !shrinking) ++summary.late_line_ends;
    if (!shrinking) summary.wine_start_failures += verdict.wine_start_failures;
    if (!verdict.faults.empty()) {
      if (!shrinking) shrink_deadline = Clock::now() + kShrinkBudget;
      // Each failure found while shrinking is the smallest so far; RapidCheck
      // does not always report its words with it.
      last_broke.clear();
      for (const std::string& f : verdict.faults) last_broke += "\n  - " + f;
      broken[words.str()] = last_broke;
      RC_FAIL(last_broke);
    }
  };

  const rc::detail::Configuration& config = rc::detail::configuration();
  rc::detail::TestMetadata metadata;
  metadata.id = "Chaos/" + target.name;
  metadata.description = metadata.id;
  QuietListener listener;
  constexpr int kBatch = 10;
  for (std::uint64_t batch = 0; !failed || keep_going; ++batch) {
    shrink_deadline.reset();
    last_broke.clear();
    if (count < 0 ? Clock::now() > deadline : summary.scenarios >= count) break;
    rc::detail::TestParams params;
    params.seed = seed + batch;
    params.maxSuccess = kBatch;
    params.maxSize = 100;
    const int before = summary.scenarios;
    const auto result =
        rc::detail::checkProperty(rc::detail::toProperty(property), metadata, params, listener, config.reproduce);
    if (result.template is<rc::detail::FailureResult>()) {
      failed = true;
      ++failures;
      const auto& failure = result.template get<rc::detail::FailureResult>();
      rc::detail::Configuration replay;
      replay.reproduce[metadata.id] = failure.reproduce;
      std::ostringstream text;
      text << "Chaos run failed on the " << build << " build at scenario " << summary.scenarios << ", seed " << seed
           << " (replay the run: APPEND_FIGURES_CHAOS_SEED=" << seed
           << " APPEND_FIGURES_CHAOS_SCENARIOS=" << summary.scenarios << ").\n";
      text << "Smallest failing scenario found (replay it alone: RC_PARAMS=\""
           << rc::detail::configToMinimalString(replay) << "\"):";
      for (const auto& [name, value] : failure.counterExample) text << value;
      // A failure that is no verdict of ours (an exception) has only RapidCheck's words.
      text << "\nWhat broke:" << (last_broke.empty() ? "\n  " + failure.description : last_broke);
      ADD_FAILURE() << text.str();
    } else if (!config.reproduce.empty() && result.template is<rc::detail::Error>()) {
      // Where a signal lands, or how the runs interleave, may not repeat.
      std::cout << "The scenario kept every promise on this replay: its outcome hangs on timing" << std::endl;
    } else if (!result.template is<rc::detail::SuccessResult>()) {
      ADD_FAILURE() << "the chaos run stopped: " << [&] {
        std::ostringstream why;
        rc::detail::printResultMessage(result, why);
        return why.str();
      }();
      failed = true;
    }
    // A replay of one scenario runs it once and ends.
    if (!config.reproduce.empty() || summary.scenarios == before) break;
  }
  std::cout << "Chaos run on the " << build << " build: " << summary.scenarios << " scenarios, seed " << seed << ", "
            << failures << " failing" << std::endl;
  // Allowed, and rare: a holder of the end lock stalled past its bound
  // between its look at the end and its first write.
  std::cout << "  An empty entry from a line end added late (by a run of ours that waited out the end lock's bound, "
               "or while another program's long write stalled past the settle wait): "
            << summary.late_line_ends << " scenarios" << std::endl;
  if (!native) {
    std::cout << "  Known Wine breakage, not the program's: another program appending at the same time lost or "
                 "tore lines, its or ours, in "
              << summary.wine_breakages << " scenarios (Wine appends in two steps, and that program takes no end lock)";
    if (!summary.first_wine_breakage.empty()) std::cout << "; the first: " << summary.first_wine_breakage;
    std::cout << "\n  Ctrl-C before the program's handler was in place, ended by Wine's default handling with 0 "
                 "and nothing written: "
              << summary.defaulted_ctrl_c << " scenarios" << std::endl;
    std::cout << "  Runs Wine failed to start (it could not set up the process's memory): "
              << summary.wine_start_failures << std::endl;
  }
}

// The checks themselves: a checker that takes an allowed outcome for a fault
// fails the suite by chance, one that takes a fault for an allowed outcome
// hides it.
struct SplitCase {
  std::string name, list, old;
  bool several_runs;
  std::string fault;  // a part of the words, or empty
  std::vector<std::string> model, ours;
  int late_line_ends;
  bool end_seen = true;
  // A run of ours was stopped or failed.
  bool stopped = false;
  bool cut_may_lose = false;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ChaosChecks : public testing::TestWithParam<SplitCase> {};

TEST_P(ChaosChecks, ListSplitAcceptsAllowedOutcomesAndNamesFaults) {
  const SplitCase& c = GetParam();
  ListLines split = split_list(c.list, c.old, c.end_seen, c.several_runs, c.stopped, c.cut_may_lose);
  if (c.fault.empty()) {
    EXPECT_EQ(split.fault, "");
  } else {
    EXPECT_NE(split.fault.find(c.fault), std::string::npos) << split.fault;
    return;
  }
  auto& ours = split.by_writer[kMainRun];
  EXPECT_EQ(drop_late_line_ends(ours, split.maybe_late, c.model), c.late_line_ends);
  EXPECT_EQ(ours, c.ours);
}

const std::vector<std::string> kA = {"a"};

// An unended "old", several runs, one of them stopped or failed.
SplitCase after_a_cut(std::string name, std::string list, std::string fault, std::vector<std::string> ours,
                      bool cut_may_lose) {
  SplitCase c{std::move(name), std::move(list), "old", true, std::move(fault), kA, std::move(ours), 0};
  c.stopped = true;
  c.cut_may_lose = cut_may_lose;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChaosChecks,
    testing::Values(
        SplitCase{"LinesAfterAnEndedList", "old\r\na\r\n", "old\r\n", false, "", kA, kA, 0},
        SplitCase{"LineEndAdded", "old\r\na\r\n", "old", false, "", kA, kA, 0},
        SplitCase{"LineEndMissing", "olda\r\n", "old", false, "no line end added", kA, {}, 0},
        // A failed write's part taken back, with a rival's line end and first
        // line that a rival gone on alone appended in that instant.
        after_a_cut("RivalsLineEndLostToACut", "old#1:1\r\na\r\n", "", kA, true),
        after_a_cut("RivalsLineEndMissingWithoutACut", "old#1:1\r\na\r\n", "no line end added", {}, false),
        after_a_cut("RivalsFirstLineWithoutItsLineEnd", "old#1:0\r\na\r\n", "no line end added", {}, true),
        after_a_cut("OurLineWithoutItsLineEndDespiteACut", "olda\r\n", "no line end added", {}, true),
        SplitCase{"AnotherProgramsLineBeforeOurLineEnd", "old@f:0\r\n\r\na\r\n", "old", false, "", kA, kA, 0},
        SplitCase{"LateLineEndBeforeARivalsFirstLine", "old\r\n#2:0\r\n\r\n#1:0\r\na\r\n", "old", true, "", kA, kA, 1},
        SplitCase{"LateLineEndBeforeOurFirstLine", "old\r\n#1:0\r\n\r\na\r\n", "old", true, "", kA, kA, 1},
        SplitCase{"OurEmptyFirstLineBeforeARival", "\r\r\n\r\n#1:0\r\n", "\r", true, "", {""}, {""}, 0},
        SplitCase{"OurEmptyLineBeforeARival", "\r\r\na\r\n\r\n#1:0\r\n", "\r", true, "", {"a", ""}, {"a", ""}, 0},
        SplitCase{"EmptyEntryWithOneRunIsOurs", "old\r\n#2:0\r\n\r\n#1:0\r\n", "old", false, "", kA, {""}, 0},
        SplitCase{"EmptyEntryElsewhereIsOurs", "old\r\na\r\n#2:0\r\n\r\n#2:1\r\n", "old", true, "", kA, {"a", ""}, 0},
        SplitCase{"LineEndAfterAnotherProgramsStalledWrite", "old\r\n@" + std::string(5000, 'L') + "\r\n\r\na\r\n",
                  "old\r\n", false, "", kA, kA, 1},
        SplitCase{"OurEmptyLineAfterAnotherProgramsLine",
                  "old\r\n@f:0\r\n\r\na\r\n",
                  "old\r\n",
                  false,
                  "",
                  {"", "a"},
                  {"", "a"},
                  0},
        SplitCase{"PartEndingInCrEndedByARival", "old\r\nab\r\r\n#1:0\r\n", "old\r\n", true, "", {"abc"}, {}, 0},
        SplitCase{"TornLineAtTheEnd", "old\r\na\r\nb", "old\r\n", false, "a torn line at the end", kA, {}, 0},
        SplitCase{"CtrlZTakenOff", "old\r\na\r\n", "old\x1a", false, "", kA, kA, 0},
        SplitCase{"CtrlZLeftBeforeOurLines", "old\x1a\r\na\r\n", "old\x1a", false, "Ctrl-Z was left", kA, {}, 0},
        SplitCase{"OldBytesChanged", "olD\r\na\r\n", "old\r\n", false, "the old bytes changed", kA, {}, 0},
        SplitCase{"CtrlZRunTakenOff", "old\r\na\r\n", "old\x1a\x1a\x1a", false, "", kA, kA, 0},
        SplitCase{"CtrlZRunPartlyTakenOff", "old\x1a\r\na\r\n", "old\x1a\x1a", false, "only part", kA, {}, 0},
        SplitCase{
            "CtrlZRunLeftBeforeOurLines", "old\x1a\x1a\r\na\r\n", "old\x1a\x1a", false, "Ctrl-Z was left", kA, {}, 0},
        SplitCase{"CtrlZBeforeTheEndStays", "old\x1az\r\na\r\n", "old\x1az", false, "", kA, kA, 0},
        SplitCase{"CtrlZBeforeTheEndTakenOff", "oldz\r\na\r\n", "old\x1az", false, "the old bytes changed", kA, {}, 0},
        SplitCase{"CtrlZTakenOffByAStoppedRun", "old", "old\x1a", false, "", kA, {}, 0, true, true},
        SplitCase{"CtrlZTakenOffWithNothingAfter", "old", "old\x1a", false, "no line of ours", kA, {}, 0},
        SplitCase{"CtrlZTakenOffBeforeAnotherProgramsLineOnly",
                  "old@f:0\r\n",
                  "old\x1a",
                  false,
                  "no line of ours",
                  kA,
                  {},
                  0},
        SplitCase{"CtrlZTakenOffBeforeARivalsLines", "old\r\n#1:0\r\n", "old\x1a", true, "", kA, {}, 0},
        SplitCase{"CtrlZStaysWhereTheEndCannotBeSeen",
                  "old\x1a"
                  "a\r\n",
                  "old\x1a", false, "", kA, kA, 0, false},
        SplitCase{"CtrlZTakenOffWhereTheEndCannotBeSeen",
                  "olda\r\n",
                  "old\x1a",
                  false,
                  "cannot see the end",
                  kA,
                  {},
                  0,
                  false},
        SplitCase{"NoLineEndAddedWhereTheEndCannotBeSeen", "olda\r\n", "old", false, "", kA, kA, 0, false}),
    [](const auto& info) { return info.param.name; });

// Under Wine another program's appends excuse lines lost or torn, never a
// change to the old list or its end, which no append after it can make.
TEST(ChaosChecks, FaultsInTheOldBytesAreToldFromFaultsInTheNewLines) {
  struct Case {
    std::string list, old;
    bool end_seen, in_old_bytes;
  };
  for (const Case& c : std::vector<Case>{{"olD\r\na\r\n", "old\r\n", true, true},
                                         {"olda\r\n", "old", true, true},
                                         {"old\x1a\r\na\r\n", "old\x1a", true, true},
                                         {"old\x1a\r\na\r\n", "old\x1a\x1a", true, true},
                                         {"olda\r\n", "old\x1a", false, true},
                                         {"old\r\na\r\nb", "old\r\n", true, false},
                                         {"old\r\na\r\n\nb\r\n", "old\r\n", true, false},
                                         {"old@f:0\r\n", "old\x1a", true, false}}) {
    const ListLines split = split_list(c.list, c.old, c.end_seen);
    EXPECT_NE(split.fault, "") << shown(c.list);
    EXPECT_EQ(split.in_old_bytes, c.in_old_bytes) << split.fault;
  }
}

struct FlushCase {
  std::string name, log;
  bool retried;
  std::string fault;  // a part of the words, or empty
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class ChaosFlushChecks : public testing::TestWithParam<FlushCase> {};

TEST_P(ChaosFlushChecks, StatusZeroStandsOnFlushedDataAndName) {
  const FlushCase& c = GetParam();
  const std::string why = flush_fault(c.log, c.retried);
  if (c.fault.empty()) {
    EXPECT_EQ(why, "");
  } else {
    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChaosFlushChecks,
    testing::Values(FlushCase{"FlushAfterTheLastWrite", "owwSc", false, ""},
                    FlushCase{"NothingWrittenNothingFlushed", "oc", false, ""},
                    FlushCase{"NoFlush", "owwc", false, "without a working flush after the last write"},
                    FlushCase{"FlushBeforeTheLastWrite", "owSwc", false,
                              "without a working flush after the last write"},
                    FlushCase{"FailedFlush", "owsc", false, "without a working flush after the last write"},
                    FlushCase{"InterruptedFlushMadeAgain", "owsSc", true, ""},
                    FlushCase{"NewListAndItsFolderFlushed", "nwSDc", false, ""},
                    FlushCase{"NewEmptyListItsFolderFlushed", "nDc", false, ""},
                    FlushCase{"NewListFolderNotFlushed", "nwSc", false, "without a working flush of its folder"},
                    FlushCase{"NewEmptyListFolderNotFlushed", "nc", false, "without a working flush of its folder"},
                    FlushCase{"NewListFolderFlushFailed", "nwSdc", false, "without a working flush of its folder"},
                    FlushCase{"NewListFolderFlushInterruptedMadeAgain", "nwSdDc", true, ""}),
    [](const auto& info) { return info.param.name; });

TEST(ChaosChecks, MessagesNameAFileOrTheLackOfMemoryAlone) {
  EXPECT_EQ(message_fault("append-figures: ../figure_list.txt: File too large\n", "\n"), "");
  EXPECT_EQ(message_fault("append-figures: out of memory\n", "\n"), "");
  EXPECT_NE(message_fault("append-figures: group19_figures.txt: No such file or directory\n"
                          "append-figures: out of memory\n",
                          "\n"),
            "");
  EXPECT_NE(message_fault("append-figures: out of memory\nappend-figures: out of memory\n", "\n"), "");
  EXPECT_NE(message_fault("terminate called after throwing an instance of 'std::bad_alloc'\n", "\n"), "");
}

TEST(ChaosChecks, LinesLostToACutAreOneRunOfLines) {
  const std::vector<std::string> model = {"a", "b", "c", "d"};
  EXPECT_EQ(lost_in_one_gap({"a", "d"}, model), 2u);
  EXPECT_EQ(lost_in_one_gap({"a", "b"}, model), 2u);
  EXPECT_EQ(lost_in_one_gap({"b", "c", "d"}, model), 1u);
  EXPECT_EQ(lost_in_one_gap({"a", "c", "b"}, model), 0u) << "reordered";
  EXPECT_EQ(lost_in_one_gap({"a", "c"}, model), 1u) << "a gap, then a run that ended early";
  EXPECT_EQ(lost_in_one_gap({"a", "c", "e"}, {"a", "b", "c", "d", "e"}), 0u) << "two gaps";
  EXPECT_EQ(lost_in_one_gap(model, model), 0u);
}

TEST(Chaos, NativeScenariosKeepEveryPromise) {
  // A reader going away must not end the test runner.
  signal(SIGPIPE, SIG_IGN);
  run_chaos(available_targets().front());
}

TEST(Chaos, WineScenariosKeepEveryPromiseWineCanKeep) {
  const Target* windows = windows_target();
  if (!windows) GTEST_SKIP() << "the Windows build is not given: source scripts/wine-env.sh first";
  signal(SIGPIPE, SIG_IGN);
  run_chaos(*windows);
}

}  // namespace chaos
