/*
 * Turns a Scenario into what the runner and the verdict need: the old list's bytes, each rival's
 * group file, the lines another program appends, the lines each writer is expected to leave,
 * yes-or-no questions about the scenario's options, and a readable description of it. The name
 * tables below are read by `describe` at the enum's value, so each table follows the order of its
 * enum's values. The helpers hold no state of their own; each one reads only the Scenario it is
 * given.
 */
#include "scenario.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "list_lines.h"

namespace chaos {

namespace {

// Read as kGroupNames[static_cast<int>(s.group)], so each Group value needs its name at the same
// place; the tables after it are indexed the same way by their own enums.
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
                                     "another program appending a line now and then",
                                     "another program appending lines that end in Ctrl-Z"};
const char* const kHolderNames[] = {"none", "another program holds the end lock for a while",
                                    "another program holds the end lock for the whole run"};
const char* const kInheritedNames[] = {"nothing",          "blocked signals",     "ignored signals",
                                       "descriptor limit", "address-space limit", "umask"};
const char* const kTwoStopsNames[] = {"both as a write to the list begins",
                                      "the first as a write to the list begins, the second once it is done",
                                      "the first right after the list's open, the second as a write begins"};
const char* const kEndChangeNames[] = {"none",
                                       "stalled inside its cut of the trailing Ctrl-Z",
                                       "the list shortened while it counts the trailing Ctrl-Z",
                                       "the list replaced by a copy after a write",
                                       "the list truncated to nothing after a write",
                                       "the trailing Ctrl-Z out of the page cache",
                                       "the list written again in place after a write",
                                       "the folder holding the list renamed after a write",
                                       "mebibytes of trailing Ctrl-Z after an ended entry, on whole pages"};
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

// The bytes put after `s.old_text`. For example, `ctrl_z_run` with `ctrl_z_marks` 3 gives three
// Ctrl-Z bytes, and `ctrl_z_inside` gives a Ctrl-Z and then an unended last entry "z".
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
    // `none` leaves the old text with no line end; `empty` never gets here through
    // `old_list_bytes`, which returns "" first.
    case OldEnd::none:
      break;
  }
  return "";
}

}  // namespace

// The three kinds for which the runner makes the list with mkfifo instead of a file.
bool list_is_fifo(List l) {
  return l == List::fifo_reader_takes_all || l == List::fifo_reader_leaves || l == List::fifo_no_reader;
}
// The kinds for which the runner writes the old bytes to a file the list is or names. Missing,
// FIFO, dangling, directory, created-empty and /dev/null lists hold none.
bool list_has_old_bytes(List l) {
  return l == List::regular || l == List::symlink || l == List::hard_link || l == List::read_only ||
         l == List::write_only || l == List::held_sharing_reading || l == List::held_sharing_writing;
}
// True only where the scenario hands the run ignored signals and `sig` is one of them; blocked
// signals do not count.
bool inherited_ignored(const Scenario& s, int sig) {
  return s.inherited == Inherited::ignored_signals &&
         std::find(s.inherited_signals.begin(), s.inherited_signals.end(), sig) != s.inherited_signals.end();
}
bool group_is_list(const Scenario& s) { return s.group == Group::link_to_list || s.group == Group::hard_link_to_list; }
// Standard error is a pipe nobody reads, a full pipe, or descriptor 2 is among those closed before
// the run.
bool stderr_gone(const Scenario& s) {
  return s.streams == Streams::stderr_unread || s.streams == Streams::stderr_full ||
         std::find(s.closed_fds.begin(), s.closed_fds.end(), 2) != s.closed_fds.end();
}
// A FIFO list with no reader counts here unless the group file is that list and no rivals run.
bool blocks_forever(const Scenario& s) {
  return s.group == Group::fifo_stalled || s.group == Group::fifo_no_writer ||
         (s.list == List::fifo_no_reader && !(group_is_list(s) && s.rivals == 0));
}

// Only the changes that swap, empty or rewrite the list's bytes; the folder move leaves the bytes
// alone.
bool list_changed_by_another(const Scenario& s) {
  return s.end_change == EndChange::replaced || s.end_change == EndChange::truncated ||
         s.end_change == EndChange::rewritten;
}
bool changed_after_write(const Scenario& s) {
  return list_changed_by_another(s) || s.end_change == EndChange::folder_moved;
}

// Real-time signals are named by their offset, so SIGRTMIN itself shows as "SIGRTMIN+0".
// sigabbrev_np gives the name without "SIG", or null for a number it does not know, and that case
// is shown as "signal N".
std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  // The C library names none of the signals it keeps for itself.
  const char* name = sigabbrev_np(sig);
  return name ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

std::string old_list_bytes(const Scenario& s) {
  // Where `s.list` takes old bytes but `old_end` is empty, the file is still written, just with
  // nothing in it.
  if (!list_has_old_bytes(s.list) || s.old_end == OldEnd::empty) return "";
  std::string old = s.old_text;
  const std::string ending = old_end_bytes(s);
  // Pads so that the whole list fills a whole number of pages. With 4096-byte pages, 10 bytes of
  // text and a CR LF ending, body is 12 and target is 4096. That gives 4082 'o', a CR LF and then
  // the text, 4096 bytes in all. A body that already fills a page goes on to the next page.
  if (s.whole_pages) {
    // Padded with entries in front so that the end stays as chosen.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t body = old.size() + ending.size();
    const std::size_t target = (body / page + 1) * page;
    old = std::string(target - body - 2, 'o') + "\r\n" + old;
  }
  return old + ending;
}

// One line per number, each tagged '#' and the rival's number. For example, rival 2 with 2 lines
// gives "#2:0\n#2:1\n". The lines end in a bare LF.
std::string rival_group(int rival, int lines) {
  std::string bytes;
  for (int i = 0; i < lines; ++i) bytes += "#" + std::to_string(rival) + ":" + std::to_string(i) + "\n";
  return bytes;
}

// Lines are tagged '@' and a letter for their kind, without a line end; the runner adds CR LF, and
// a Ctrl-Z too for `ctrl_z_lines`. With no foreign program the result is empty.
std::vector<std::string> foreign_lines(const Scenario& s) {
  std::vector<std::string> lines;
  if (s.foreign == Foreign::lines) {
    // Enough to go on for the whole of a run under Wine too.
    for (int i = 0; i < 20000; ++i) lines.push_back("@f:" + std::to_string(i));
  } else if (s.foreign == Foreign::ctrl_z_lines) {
    for (int i = 0; i < 20000; ++i) lines.push_back("@z:" + std::to_string(i));
  } else if (s.foreign == Foreign::slow_lines) {
    for (int i = 0; i < 1000; ++i) lines.push_back("@s:" + std::to_string(i));
  } else if (s.foreign == Foreign::long_write) {
    // Far inside the settle wait, which a longer write may outlast.
    lines.push_back("@" + std::string(1 << 18, 'L'));
  }
  return lines;
}

// A rival's lines come from its own group file, as built by `rival_group`, read through the text
// model.
std::vector<std::string> expected_lines(const Scenario& s, int writer) {
  if (writer != kMainRun) {
    return model_lines(rival_group(writer, s.rival_lines[static_cast<std::size_t>(writer - 1)]));
  }
  // A FIFO nobody writes to and /dev/null give the run nothing to read, so it is expected to
  // append no lines.
  if (s.group == Group::fifo_no_writer || s.group == Group::dev_null) return {};
  // A stalled FIFO only ever delivers its first `fed` bytes, so only those are modelled.
  if (s.group == Group::fifo_stalled) return model_lines(s.group_bytes.substr(0, s.fed), false);
  return model_lines(s.group_bytes);
}

// Each part starts on its own indented line. A detail is printed only where its option is in use:
// the FIFO pacing only for fed or stalled groups, and the old end only for lists with old bytes.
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
  if (s.foreign == Foreign::ctrl_z_lines) os << " (" << s.ctrl_z_pace_us << " us apart)";
  os << "; " << kMoveNames[static_cast<int>(s.move)];
  if (s.move != Move::none) os << " after " << s.move_after_us << " us";
  os << "; " << kHolderNames[static_cast<int>(s.holder)];
  if (s.holder == Holder::end_lock_a_while) os << " (" << s.hold_ms << " ms)";
  os << "\n  ending: " << kEndingNames[static_cast<int>(s.ending)];
  // The endings whose first signal is `first_signal`. Pause-resume, stall-one and harmless print
  // their own signals below instead.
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
  // Endings that the runner does not time by `signal_after_us` get no delay shown. Those are the
  // ones that wait for a blocked run or whose stops the shim raises.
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
  if (s.end_change != EndChange::none) {
    os << "\n  the list's end: " << kEndChangeNames[static_cast<int>(s.end_change)];
    // These two are laid out in the list before any run starts, so no run is named for them.
    if (s.end_change != EndChange::long_marks_evicted && s.end_change != EndChange::marks_on_whole_pages) {
      os << ", " << (s.changed_run == 0 ? std::string("the run under test") : "rival " + std::to_string(s.changed_run));
    }
    if (s.end_change == EndChange::stall_in_cut) os << ", " << s.cut_stall_ms << " ms";
    if (s.end_change == EndChange::shrink_in_count) {
      os << ", " << s.shrink_count << " bytes after look " << s.shrink_look;
    }
    if (changed_after_write(s)) os << ", after write " << s.change_write;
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
      // The limit is relative to the smallest address space the run under test was measured to
      // start in. A negative `address_space_kib` is shown as "less" and its size.
      os << " the smallest the run starts with " << (s.address_space_kib < 0 ? "less " : "plus ")
         << std::abs(s.address_space_kib) << " KiB";
      break;
    case Inherited::umask: {
      char text[8];
      // The umask as four octal digits; for example, 18 shows as "0022".
      std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(s.umask));
      os << " " << text;
      break;
    }
    case Inherited::none:
      break;
  }
}

}  // namespace chaos
