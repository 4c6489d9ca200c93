#include "generators.h"

#include <errno.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "launcher.h"
#include "list_lines.h"

namespace chaos {

using testing_support::kSanitized;
using testing_support::terminating_signals;

namespace {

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

// Rivals of ours, at least `least` and at most `most`, each with a line or more.
void with_rivals(Scenario& s, int least, int most) {
  s.rivals = *rc::gen::inRange(least, most + 1);
  s.rival_lines.clear();
  for (int i = 0; i < s.rivals; ++i) s.rival_lines.push_back(*rc::gen::inRange(1, 3000));
}

// The list's end changed under one run (natively, through the shim), or a
// trailing Ctrl-Z run of mebibytes out of the page cache. The rest of the
// scenario is plain, so that every run is held to all its promises.
void end_change(Scenario& s, bool native) {
  const int shim = native && !kSanitized ? 1 : 0;
  s.end_change = *weighted<EndChange>({{16, EndChange::none},
                                       {shim, EndChange::stall_in_cut},
                                       {shim, EndChange::shrink_in_count},
                                       {shim, EndChange::replaced},
                                       {shim, EndChange::truncated},
                                       {native ? 1 : 0, EndChange::long_marks_evicted},
                                       {shim, EndChange::rewritten},
                                       {shim, EndChange::folder_moved},
                                       {native ? 1 : 0, EndChange::marks_on_whole_pages}});
  if (s.end_change == EndChange::none) return;
  s.group = Group::regular;
  s.list = List::regular;
  s.whole_pages = false;
  s.foreign = Foreign::none;
  s.holder = Holder::none;
  s.move = Move::none;
  s.ending = Ending::none;
  s.fault = Fault::none;
  s.streams = Streams::open;
  s.closed_fds.clear();
  s.inherited = Inherited::none;
  switch (s.end_change) {
    case EndChange::stall_in_cut:
      s.old_end = OldEnd::ctrl_z_run;
      with_rivals(s, 1, kMaxRivals);
      s.changed_run = static_cast<std::size_t>(*rc::gen::inRange(0, s.rivals + 1));
      // Well within the 10 s a holder may keep the end: nobody fails.
      s.cut_stall_ms = *rc::gen::inRange(300, 3001);
      break;
    case EndChange::shrink_in_count:
      s.old_end = OldEnd::ctrl_z_run;
      s.rivals = 0;
      s.rival_lines.clear();
      s.changed_run = 0;
      // A plain run looks at the end seven times up to its cut (before and
      // after it takes the end lock, and in the count); a later look is
      // after the cut, where the bytes taken would be the old entry's.
      s.shrink_look = *rc::gen::inRange(1, 8);
      // Fewer than the marks: the list still ends in Ctrl-Z.
      s.shrink_count = *rc::gen::inRange<std::size_t>(1, s.ctrl_z_marks);
      break;
    case EndChange::replaced:
    case EndChange::truncated:
    case EndChange::rewritten:
    case EndChange::folder_moved: {
      // Ended, so that a line end decided on before the change lands nowhere
      // odd; lines all different, so that a line found where ours ended is
      // ours.
      s.old_end = OldEnd::crlf;
      with_rivals(s, 0, 2);
      s.changed_run = 0;
      const int lines = *rc::gen::inRange(1, 40);
      // Any write, the last often: a change after it leaves every line in
      // the list the path names.
      s.change_write = *weighted<bool>({{2, false}, {1, true}}) ? lines : *rc::gen::inRange(1, lines + 1);
      s.group_bytes.clear();
      for (int i = 0; i < lines; ++i) s.group_bytes += "line " + std::to_string(i) + "\n";
      break;
    }
    case EndChange::marks_on_whole_pages:
      // Once the marks are cut the list ends in LF: a line end added by any
      // run, a look catching another's line half-written, is an empty entry.
      s.old_end = OldEnd::ctrl_z_run;
      s.old_text = *rc::gen::element<std::string>("old\r\n", "\n");
      s.whole_pages = true;
      s.ctrl_z_marks = *rc::gen::inRange<std::size_t>(1 << 20, (16 << 20) + 1);
      with_rivals(s, kMaxRivals - 1, kMaxRivals);
      break;
    case EndChange::long_marks_evicted:
      s.old_end = OldEnd::ctrl_z_run;
      s.ctrl_z_marks = *rc::gen::inRange<std::size_t>(4 << 20, (16 << 20) + 1);
      with_rivals(s, 1, 3);
      break;
    case EndChange::none:
      break;
  }
}

}  // namespace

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
      s.foreign = *weighted<Foreign>({{6, Foreign::none},
                                      {1, Foreign::lines},
                                      {1, Foreign::long_write},
                                      {1, Foreign::slow_lines},
                                      {1, Foreign::ctrl_z_lines}});
      s.foreign_pace_ms = *rc::gen::inRange(300, 701);
      s.ctrl_z_pace_us = *rc::gen::element(0, 100, 1000);
    }
    // Its marks matter between the lines of runs of ours: rivals beside the
    // run under test, or a group file fed in pieces.
    if (s.foreign == Foreign::ctrl_z_lines && s.rivals == 0 && s.list != List::fifo_reader_leaves &&
        *rc::gen::arbitrary<bool>()) {
      with_rivals(s, 1, kMaxRivals);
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

    const std::vector<int> stops = native ? terminating_signals() : std::vector<int>{SIGINT};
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
    // Stalls of a moment, or longer: natively 1.1 to 1.6 s, within the 10 s
    // a holder may keep the end; under Wine also past those 10 s.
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
      std::vector<int> pool = terminating_signals();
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
    end_change(s, native);
    return s;
  });
}

}  // namespace chaos
