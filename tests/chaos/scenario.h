#pragma once

// The chaos run's model of a scenario: the files, rivals, ending, fault,
// streams and inherited state one scenario picks, what each writer of ours
// may append in it, and its description in words. The generators draw
// scenarios (generators.h), the runner plays them (runner.h), the verdict
// judges what they left (verdict.h).

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace chaos {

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
// Another program appending: many lines, one long write, a line now and
// then, or lines that each end in Ctrl-Z as text-mode copy tools write.
enum class Foreign { none, lines, long_write, slow_lines, ctrl_z_lines };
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
// The list's end changed under one run through the shim: the run stalled
// inside its cut of a trailing Ctrl-Z run while rivals wait, the list
// shortened while the run counts that run, or another program saving the
// list as an editor does (a copy renamed over it, or the list written again
// in place) or truncating it after one of the run's writes, or renaming the
// folder that holds it. Or a trailing Ctrl-Z run of mebibytes, out of the
// page cache when the runs start, or after text ending in LF on a whole
// number of pages, with runs of ours starting together.
enum class EndChange {
  none,
  stall_in_cut,
  shrink_in_count,
  replaced,
  truncated,
  long_marks_evicted,
  rewritten,
  folder_moved,
  marks_on_whole_pages
};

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
  // Between lines ending in Ctrl-Z: none (a burst that keeps the end
  // moving), or a pause.
  int ctrl_z_pace_us = 100;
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
  EndChange end_change = EndChange::none;
  // The run the shim changes the end under (0 the run under test).
  std::size_t changed_run = 0;
  int cut_stall_ms = 0;
  // Right after which look at the end the list loses how many bytes.
  int shrink_look = 1;
  std::size_t shrink_count = 0;
  // After which write of the run the list is replaced, rewritten or
  // truncated, or its folder renamed.
  int change_write = 1;
};

bool list_is_fifo(List l);
bool list_has_old_bytes(List l);
// Whether a signal is ignored by the run under test, as it inherited it.
bool inherited_ignored(const Scenario& s, int sig);
bool group_is_list(const Scenario& s);
// Nothing the run under test prints can be seen.
bool stderr_gone(const Scenario& s);
// Every run blocks until a signal ends it. A run whose group file is a FIFO
// list reads it, so it opens the list and then refuses it.
bool blocks_forever(const Scenario& s);
// Another program replaces, rewrites or truncates the list after a write of
// a run.
bool list_changed_by_another(const Scenario& s);
// The shim changes something after a write of the run under test.
bool changed_after_write(const Scenario& s);

std::string signal_name(int sig);

// The list's bytes before any run.
std::string old_list_bytes(const Scenario& s);
// The group file of rival `rival`: `lines` lines tagged as its own.
std::string rival_group(int rival, int lines);
// What another program appends, in order, each line without its CR LF.
std::vector<std::string> foreign_lines(const Scenario& s);
// What `writer` (kMainRun or a rival's number) may append, in order: the
// first lines of these, each without its CR LF.
std::vector<std::string> expected_lines(const Scenario& s, int writer);

void describe(const Scenario& s, std::ostream& os);
// How RapidCheck shows a scenario.
inline void showValue(const Scenario& s, std::ostream& os) { describe(s, os); }

}  // namespace chaos
