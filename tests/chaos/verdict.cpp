#include "verdict.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shim_log.h"

namespace chaos {

namespace {

using testing_support::wine_failed_to_start;
using namespace shim_log;

// The shim's letters by kind.
constexpr char kAnyOpen[] = {kOpen, kOpenMayCreate, '\0'};
constexpr char kAnyWrite[] = {kWrite, kWriteCut, '\0'};
constexpr char kAnyFlush[] = {kFlush, kFlushFailed, '\0'};
constexpr char kAnyClose[] = {kClose, kCloseFailed, '\0'};
// A flush, write or close that failed (a folder's flush aside).
constexpr char kAnyFailure[] = {kFlushFailed, kWriteCut, kCloseFailed, '\0'};

// The messages of a run whose list another program changed under it, and
// of one whose list's end would not hold still while it counted the marks.
constexpr std::string_view kReplaced =
    "append-figures: ../figure_list.txt: another program replaced or removed it during the run, and the lines added "
    "are not all in the file it names now; look at the list before running again: a second run adds every line "
    "again\n";
constexpr std::string_view kShortened =
    "append-figures: ../figure_list.txt: another program shortened it during the run, so lines added may be lost; "
    "look at the list before running again: a second run adds every line again\n";
constexpr std::string_view kEndKeptChanging =
    "append-figures: ../figure_list.txt: its end kept changing while the run looked at it, so nothing was added\n";

class Judge {
 public:
  Judge(const Scenario& s, const Seen& seen) : s_(s), seen_(seen), foreign_lines_(foreign_lines(s)) {}
  Verdict verdict();

 private:
  void check_run(const RunSeen& run, const std::vector<std::string>& model, const std::vector<std::string>& lines,
                 bool list_seen);
  bool torn_foreign_only(const std::vector<std::string>& lines) const;
  bool named_holds_all(const RunSeen& run) const;
  std::string changed_how() const;
  void check_changed_list(const std::vector<std::vector<std::string>>& models);

  const Scenario& s_;
  const Seen& seen_;
  const std::vector<std::string> foreign_lines_;
  Verdict verdict_;
  // Lines lost, torn or out of place: under Wine these may be the two-step
  // append's doing where another program appends.
  std::vector<std::string> line_faults_;
  // A cut of the list's end may take a rival's lines appended in its instant.
  bool cut_may_lose_ = false;
  // A cut of the list's end may take another program's lines appended in
  // its instant: never a line of ours.
  bool foreign_may_be_cut_ = false;
  // Where another program changed the list: whether the file its path names
  // holds every line of each run (in seen_.runs' order).
  std::vector<bool> named_holds_all_;
};

Verdict Judge::verdict() {
  auto fault = [&](const std::string& what) { verdict_.faults.push_back(what); };
  auto line_fault = [&](const std::string& what) { line_faults_.push_back(what); };
  const std::string old = old_list_bytes(s_);

  if (s_.group == Group::regular && seen_.group != s_.group_bytes) fault("the group file changed");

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
    places.push_back({seen_.from_fifo, "", false});
  } else if (s_.list == List::directory || s_.list == List::dev_null) {
    list_seen = false;
  } else if (list_changed_by_another(s_)) {
    // Judged on its own, below: the other program's change took what it took.
  } else if (s_.move != Move::none) {
    if (seen_.kept) places.push_back({*seen_.kept, old, end_seen});
    places.push_back({seen_.list, "", false});
    // A list made after the move may be the renamed one or a new one.
    if (seen_.renamed && !seen_.kept) places.push_back({*seen_.renamed, "", false});
  } else {
    const bool linked = s_.list == List::symlink || s_.list == List::hard_link || s_.list == List::dangling_symlink;
    places.push_back({linked ? seen_.real_list : seen_.list, old, end_seen});
  }

  std::vector<std::vector<std::string>> lines(kWriters);
  std::vector<std::size_t> maybe_late;
  // A part of a line that could not be taken back is reported; it may end
  // the list.
  // With standard error gone the report cannot show: a failed run whose
  // write was cut short may have left it.
  // A stopped run says nothing, so a part it could not take back (from a
  // FIFO, say) is left unreported.
  const RunResult& main_result = seen_.runs[0].result;
  const bool writes_cut = s_.fault == Fault::short_write || s_.fault == Fault::file_size_limit ||
                          (s_.fault == Fault::failing_call && s_.failing_call == "write");
  // A run of ours that was stopped or failed may have taken the old list's
  // trailing Ctrl-Z off and written nothing.
  const bool some_run_stopped = std::any_of(seen_.runs.begin(), seen_.runs.end(), [](const RunSeen& o) {
    return o.hung || o.result.signal != 0 || o.result.exit_status != 0;
  });
  // Cutting the list back (a trailing Ctrl-Z, a part of a failed write)
  // loses what another program appends in the instant before the cut: the
  // window POSIX leaves. Its lines must still come whole and in order.
  // Not where the end changes under one run only: no run waits out a bound
  // there, nor does another program append.
  // Not where another program's lines end in Ctrl-Z: there the cuts are
  // many, and each may take only that program's bytes.
  cut_may_lose_ =
      (old.ends_with('\x1a') || writes_cut) && s_.end_change == EndChange::none && s_.foreign != Foreign::ctrl_z_lines;
  foreign_may_be_cut_ = cut_may_lose_ || s_.foreign == Foreign::ctrl_z_lines;
  // Another program cut that many marks off while a run counted them: the
  // old list is then the shorter one.
  if (s_.end_change == EndChange::shrink_in_count && !places.empty() && !places[0].bytes.starts_with(old) &&
      s_.shrink_count < old.size() && places[0].bytes.starts_with(old.substr(0, old.size() - s_.shrink_count))) {
    places[0].old.resize(old.size() - s_.shrink_count);
  }
  const bool part_left = main_result.err.find("a partly written line remains") != std::string::npos ||
                         (stderr_gone(s_) && main_result.exit_status == 1) ||
                         (writes_cut && (main_result.signal != 0 || main_result.exit_status == kWineCtrlCStatus));
  for (Place& place : places) {
    const std::size_t last_end = place.bytes.rfind("\r\n");
    if (part_left && !place.bytes.ends_with("\r\n")) {
      const bool after_old = last_end != std::string::npos && last_end + 2 > place.old.size();
      place.bytes.resize(std::min(place.bytes.size(), after_old ? last_end + 2 : place.old.size()));
    }
    ListLines split = split_list(place.bytes, place.old, place.end_seen, s_.rivals > 0, some_run_stopped, cut_may_lose_,
                                 s_.foreign == Foreign::ctrl_z_lines);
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
                 "; the run printed " + shown(main_result.err));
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
    while (next_foreign < foreign_lines_.size() && foreign_lines_[next_foreign] != line && foreign_may_be_cut_)
      ++next_foreign;
    if (next_foreign == foreign_lines_.size() || foreign_lines_[next_foreign] != line) {
      line_fault("another program's lines were changed, torn or reordered");
      break;
    }
    ++next_foreign;
  }
  std::vector<std::vector<std::string>> models;
  for (const RunSeen& run : seen_.runs) models.push_back(expected_lines(s_, run.writer));
  if (list_changed_by_another(s_)) check_changed_list(models);
  // No run waits out a bound where one run's end changes, nor does another
  // program append: a late line end there is an empty entry.
  if (s_.end_change == EndChange::none) {
    verdict_.late_line_ends = drop_late_line_ends(lines[kMainRun], maybe_late, models[0]);
  }
  // A part left in place may look like a whole line: a rival of ours, seeing
  // an entry without its line end, ends it before its own first line.
  auto& ours = lines[kMainRun];
  const auto& model = models[0];
  if (part_left && !ours.empty() && ours.size() <= model.size() && !is_prefix(ours, model) &&
      model[ours.size() - 1].starts_with(ours.back()) && is_prefix({ours.begin(), ours.end() - 1}, model)) {
    ours.pop_back();
  }
  for (std::size_t i = 0; i < seen_.runs.size(); ++i) {
    const RunSeen& run = seen_.runs[i];
    check_run(run, models[i], lines[static_cast<std::size_t>(run.writer)], list_seen);
  }

  const bool stop_after_open = s_.ending == Ending::after_open || (s_.ending == Ending::twice_by_shim &&
                                                                   s_.two_stops == TwoStops::after_open_then_in_write);
  if (stop_after_open && !inherited_ignored(s_, s_.first_signal) && !lines[kMainRun].empty() &&
      main_result.signal != 0) {
    fault(std::to_string(lines[kMainRun].size()) + " lines landed after a stop that came before the first");
  }
  if (seen_.lines_before_stop != std::string::npos && !inherited_ignored(s_, s_.first_signal) &&
      lines[kMainRun].size() > seen_.lines_before_stop + 1) {
    fault(std::to_string(lines[kMainRun].size() - seen_.lines_before_stop) +
          " lines landed after the stop signal, where at most the one in progress may");
  }

  // An earlier run with nothing to append made the list: empty, and with
  // its name flushed, whatever its status.
  if (seen_.earlier) {
    const RunResult& r = seen_.earlier->result;
    const int expected = s_.earlier_group_missing ? 1 : 0;
    if (r.exit_status != expected || r.signal != 0) {
      fault("the earlier run with nothing to append ended with status " + std::to_string(r.exit_status) +
            (r.signal ? " by " + signal_name(r.signal) : "") + ", not " + std::to_string(expected) + ": " +
            shown(r.err));
    }
    if (seen_.shim) {
      if (std::string why = flush_fault(seen_.earlier->log); !why.empty()) fault("the earlier run: " + why);
      if (seen_.earlier->log.find(kOpenMayCreate) == std::string::npos) {
        fault("the earlier run did not create the list (calls on the list: " + seen_.earlier->log + ")");
      }
    }
  }
  // A new list's mode: 0600 less the umask (natively; Wine gives its own).
  // The list's name leads to the new list, through the dangling link too.
  if (s_.inherited == Inherited::umask && seen_.native && s_.foreign == Foreign::none &&
      (s_.list == List::missing || s_.list == List::dangling_symlink || s_.list == List::created_empty)) {
    if (seen_.list_mode && *seen_.list_mode != (0600 & ~s_.umask)) {
      char text[64];
      std::snprintf(text, sizeof text, "a new list got mode %04o under umask %04o", *seen_.list_mode,
                    static_cast<unsigned>(s_.umask));
      fault(text);
    }
  }

  // Wine appends in two steps: another program appending at the same time,
  // which takes no end lock, can overwrite our lines there and we its. That
  // excuses lines lost or torn, nothing else.
  auto& into = !seen_.native && s_.foreign != Foreign::none ? verdict_.wine_faults : verdict_.faults;
  into.insert(into.end(), line_faults_.begin(), line_faults_.end());
  return verdict_;
}

bool Judge::named_holds_all(const RunSeen& run) const {
  const std::size_t i = static_cast<std::size_t>(&run - seen_.runs.data());
  return i < named_holds_all_.size() && named_holds_all_[i];
}

std::string Judge::changed_how() const {
  switch (s_.end_change) {
    case EndChange::replaced:
      return "replaced";
    case EndChange::rewritten:
      return "rewrote";
    default:
      return "truncated";
  }
}

// Under Wine a line of ours written where another program's line landed
// after our look at the size leaves that line's rest, untagged: taken for
// the run under test's. Whether `lines` may be only such rests.
bool Judge::torn_foreign_only(const std::vector<std::string>& lines) const {
  if (seen_.native || s_.foreign == Foreign::none) return false;
  return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::any_of(foreign_lines_.begin(), foreign_lines_.end(), [&](const std::string& foreign) {
      return foreign.size() > line.size() && foreign.ends_with(line);
    });
  });
}

void Judge::check_run(const RunSeen& run, const std::vector<std::string>& model, const std::vector<std::string>& lines,
                      bool list_seen) {
  const std::string who = run.writer == kMainRun ? "the run under test" : "rival " + std::to_string(run.writer);
  auto fault = [&](const std::string& what) { verdict_.faults.push_back(who + ": " + what); };
  auto line_fault = [&](const std::string& what) { line_faults_.push_back(who + ": " + what); };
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
      (!seen_.shim || run.log.find(kStarted) == std::string::npos)) {
    if (!lines.empty()) fault("lines in the list from a run the loader refused");
    return;
  }

  if (run.hung) {
    fault("still running after the hang bound: a hang");
    return;
  }
  if (!seen_.native && wine_failed_to_start(r)) {
    if (!lines.empty()) {
      const std::string what = "lines in the list from a run Wine never started";
      if (torn_foreign_only(lines)) {
        line_fault(what);
      } else {
        fault(what);
      }
    }
    ++verdict_.wine_start_failures;
    return;
  }
  // Lines lost to a cut: the cut takes what landed in one instant.
  constexpr std::size_t kMostLostToACut = 4;
  const std::size_t lost = cut_may_lose_ && !main ? lost_in_one_gap(lines, model) : 0;
  const bool cut_took_some = lost > 0 && lost <= kMostLostToACut;
  if (list_seen && !cut_took_some && !is_prefix(lines, model)) {
    line_fault("its lines are not the first lines of what its group file makes: " + std::to_string(lines.size()) +
               " lines, first differing at " + [&] {
                 std::size_t i = 0;
                 while (i < lines.size() && i < model.size() && lines[i] == model[i]) ++i;
                 return std::to_string(i) + (i < lines.size() ? ": " + shown(lines[i]) : std::string());
               }());
  }
  if (!r.out.empty()) fault("printed to standard output: " + shown(r.out));

  if (!seen_.native) {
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
    const bool pipe_gone = r.signal == SIGPIPE && ((s_.list == List::fifo_reader_leaves && seen_.reader_left) ||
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
    const bool logged = !list_is_fifo(s_.list) && s_.move == Move::none && seen_.shim && !out_of_memory;
    if (logged && was_sent && run.log.find(kWrite) != std::string::npos) {
      const std::size_t flush = run.log.find_first_of(kAnyFlush, run.log.find_last_of(kAnyWrite));
      if (flush == std::string::npos || run.log.find_first_of(kAnyClose, flush) == std::string::npos) {
        fault("ended by " + signal_name(r.signal) +
              " without flushing and closing the list first (calls on the list: " + run.log + ")");
      }
    }
    // Whenever it lands, once the list is open: every open is closed first.
    const auto count = [&](std::string_view events) {
      return std::count_if(run.log.begin(), run.log.end(), [&](char c) { return events.find(c) != events.npos; });
    };
    if (logged && was_sent && count(kAnyOpen) != count(kAnyClose)) {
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
  const bool ctrl_c_sent = !seen_.native && s_.ending == Ending::random_moment;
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
    if (list_seen && s_.move == Move::none && !list_changed_by_another(s_) && !reader_may_lose &&
        lines.size() + (cut_took_some ? lost : 0) != model.size()) {
      // Wine's default Ctrl-C handling, before the program's handler is in
      // place, ends it with 0 and nothing written.
      if (ctrl_c_sent && lines.empty()) {
        verdict_.defaulted_ctrl_c = true;
      } else {
        line_fault("status 0 with " + std::to_string(lines.size()) + " of its " + std::to_string(model.size()) +
                   " lines in the list");
      }
    }
    // The flush came after the last write, and worked; and the folder's,
    // where the run may have made the list.
    // The shim knows the list by its name: not once a copy took that name.
    const bool regular_list =
        !list_is_fifo(s_.list) && s_.move == Move::none && s_.end_change != EndChange::replaced && seen_.shim;
    // An interrupted call may be made again; any other failure must show.
    const bool retried = main && s_.fault == Fault::failing_call && s_.error == EINTR;
    if (regular_list) {
      if (std::string why = flush_fault(run.log, retried); !why.empty()) fault(why);
    }
    // The look for its lines comes after its last write: a change after any
    // of them shows, unless the list the path names holds them all. A rival
    // may be over before the truncation; a save keeps what it wrote before.
    if (list_changed_by_another(s_) && !model.empty() && !named_holds_all(run) &&
        (main || s_.end_change != EndChange::truncated)) {
      fault("status 0 though another program " + changed_how() + " the list after write " +
            std::to_string(s_.change_write) + " and the list its path names lacks lines of the run");
    }
    return;
  }
  if (r.exit_status == 1) {
    const std::string line_end = seen_.native ? "\n" : "\r\n";
    // Nothing can show a message when standard error is gone.
    if (!(main && stderr_gone(s_))) {
      if (std::string why = message_fault(r.err, line_end); !why.empty()) fault("status 1 with " + why);
    }
    // A replaced list, or one cut under the run: that and nothing else is
    // said, whichever run's lines it met.
    if (list_changed_by_another(s_)) {
      const std::string_view expected = s_.end_change == EndChange::replaced ? kReplaced : kShortened;
      if (r.err != expected) fault("status 1 with " + shown(r.err) + ", not " + shown(expected));
      // Every line where it went: the run had nothing to say.
      if (!model.empty() && named_holds_all(run)) {
        fault("status 1 though the list its path names holds every line of the run, after another program " +
              changed_how() + " it after write " + std::to_string(s_.change_write));
      }
      return;
    }
    // An end that kept moving while the marks were counted: nothing added.
    if (s_.end_change == EndChange::shrink_in_count && static_cast<std::size_t>(run.writer) == s_.changed_run) {
      if (r.err != kEndKeptChanging) fault("status 1 with " + shown(r.err) + ", not " + shown(kEndKeptChanging));
      if (!lines.empty()) {
        fault("status 1 saying nothing was added, with " + std::to_string(lines.size()) + " lines in the list");
      }
      return;
    }
    // Another program's Ctrl-Z lines may keep the end moving past the
    // counts: then the run adds nothing, and says so (a Windows program's
    // line ending in CR LF), unless its standard error is gone.
    const std::string kept_changing = std::string(kEndKeptChanging.substr(0, kEndKeptChanging.size() - 1)) + line_end;
    if (s_.foreign == Foreign::ctrl_z_lines && (r.err == kept_changing || (main && stderr_gone(s_) && r.err.empty()))) {
      if (!lines.empty()) {
        fault("status 1 saying nothing was added, with " + std::to_string(lines.size()) + " lines in the list");
      }
      return;
    }
    // Nothing stood in a plain run's way: an interrupted call is made again.
    const bool interrupted_only = s_.fault == Fault::failing_call && s_.error == EINTR;
    // Signals whose default is to ignore, or that the parent ignored, are
    // no ending; nor is a stall natively, where the end lock's wait is
    // bounded and then the run goes on as if alone.
    const bool unstopped = s_.ending == Ending::none || s_.ending == Ending::harmless ||
                           (s_.ending == Ending::stall_one && seen_.native) ||
                           (main && sent.empty() && (s_.ending == Ending::random_moment || s_.ending == Ending::twice));
    const bool limited = s_.inherited == Inherited::descriptor_limit || s_.inherited == Inherited::address_space_limit;
    const bool plain_but_moved =
        (!main || ((s_.group == Group::regular || s_.group == Group::dev_null) &&
                   (s_.fault == Fault::none || interrupted_only) && !limited && s_.streams != Streams::stderr_full)) &&
        (s_.list == List::missing || s_.list == List::regular || s_.list == List::symlink ||
         s_.list == List::dangling_symlink || s_.list == List::hard_link || s_.list == List::fifo_reader_takes_all ||
         s_.list == List::created_empty || s_.list == List::dev_null) &&
        unstopped;
    if (plain_but_moved && s_.move == Move::none) fault("status 1 where nothing failed: " + shown(r.err));
    // Moved while it appended, the list its lines went to is no longer the
    // one its name leads to: that alone is said.
    if (plain_but_moved && s_.move != Move::none && r.err != kReplaced && !(main && stderr_gone(s_))) {
      fault("status 1 after a move with " + shown(r.err) + ", not " + shown(kReplaced));
    }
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

// Another program saved the list as an editor does (a copy renamed over it,
// or the list written again in place) or truncated it after a write of the
// run under test: what its change took is its doing. Each file still holds
// whole lines of our runs, each in its run's order and once; a save loses
// none (each is in the file its run wrote to, or in the copy too), a
// truncation only what each run wrote before it.
void Judge::check_changed_list(const std::vector<std::vector<std::string>>& models) {
  auto fault = [&](const std::string& what) { verdict_.faults.push_back(what); };
  const bool replaced = s_.end_change == EndChange::replaced;
  const bool saved = replaced || s_.end_change == EndChange::rewritten;
  const std::string old = old_list_bytes(s_);
  std::vector<std::string_view> files;
  // The file the runs opened first, kept by a second name, and the one the
  // name leads to at the end.
  if (replaced && seen_.kept) files.push_back(*seen_.kept);
  files.push_back(seen_.list);
  std::vector<std::vector<bool>> found, named;
  for (const auto& model : models) found.emplace_back(model.size(), false);
  for (std::string_view bytes : files) {
    // The file the path names comes last.
    named.assign(found.size(), {});
    for (std::size_t i = 0; i < found.size(); ++i) named[i].assign(found[i].size(), false);
    if (bytes.starts_with(old)) {
      bytes.remove_prefix(old.size());
    } else if (saved) {
      fault("the old bytes changed in a list only saved again: " + shown(bytes, 400));
      continue;
    }
    if (!bytes.empty() && !bytes.ends_with("\r\n")) {
      fault("a torn line at the end: " + shown(bytes, 400));
      continue;
    }
    std::vector<std::size_t> next(models.size(), 0);
    while (!bytes.empty()) {
      const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
      bytes.remove_prefix(line.size() + 2);
      const auto run = std::find_if(seen_.runs.begin(), seen_.runs.end(),
                                    [&](const RunSeen& r) { return r.writer == writer_of(line); });
      const std::size_t i = static_cast<std::size_t>(run - seen_.runs.begin());
      const auto at = run == seen_.runs.end() ? models[0].end()
                                              : std::find(models[i].begin() + static_cast<long>(next[i]),
                                                          models[i].end(), std::string(line));
      if (run == seen_.runs.end() || at == models[i].end()) {
        fault("a line no run wrote there, out of order or twice: " + shown(line));
        break;
      }
      next[i] = static_cast<std::size_t>(at - models[i].begin());
      named[i][next[i]] = true;
      found[i][next[i]++] = true;
    }
  }
  for (const auto& in : named) named_holds_all_.push_back(std::find(in.begin(), in.end(), false) == in.end());
  for (std::size_t i = 0; i < seen_.runs.size(); ++i) {
    const std::string who = i == 0 ? "the run under test" : "rival " + std::to_string(seen_.runs[i].writer);
    const auto& in = found[i];
    const auto first = std::find(in.begin(), in.end(), true);
    const bool all_after_first = std::find(first, in.end(), false) == in.end();
    const auto count = static_cast<std::size_t>(std::count(in.begin(), in.end(), true));
    if (saved && count != in.size()) {
      fault(who + ": " + std::to_string(in.size() - count) + " of its " + std::to_string(in.size()) +
            " lines in neither the file it wrote to nor the saved list");
    }
    // A truncation takes what was written before it: the lines that stay
    // are the last ones, all of them.
    if (!saved && !all_after_first) {
      fault(who + ": lines lost after the first that stayed in the truncated list");
    }
    if (!saved && seen_.runs[i].result.exit_status == 0 && seen_.runs[i].result.signal == 0 && count != 0 &&
        count != in.size()) {
      fault(who + ": status 0 with " + std::to_string(count) + " of its " + std::to_string(in.size()) +
            " lines in the truncated list");
    }
  }
}

}  // namespace

Verdict judge(const Scenario& s, const Seen& seen) { return Judge(s, seen).verdict(); }

std::string message_fault(std::string_view err, std::string_view line_end) {
  if (err.empty()) return "no message";
  int count = 0;
  while (!err.empty()) {
    const std::size_t end = err.find(line_end);
    if (end == std::string_view::npos) return "a message without its line end: " + shown(err);
    const std::string_view line = err.substr(0, end);
    err.remove_prefix(end + line_end.size());
    // Out of memory is the only message when it comes.
    if (line == "append-figures: out of memory") {
      if (count > 0 || !err.empty()) return "more messages beside running out of memory";
      return "";
    }
    const bool names_a_file = line.starts_with("append-figures: group19_figures.txt: ") ||
                              line.starts_with("append-figures: ../figure_list.txt: ");
    if (!names_a_file || line.ends_with(": ")) return "a message naming no file or no reason: " + shown(line);
    // The group file; the list's write, the part of a line it left, its
    // flush on top; a close.
    if (++count > 5) return "more message lines than failures";
  }
  return "";
}

std::string flush_fault(std::string_view log, bool retried) {
  const std::size_t last_write = log.find_last_of(kAnyWrite);
  if (last_write != std::string_view::npos) {
    // Any failure other than an interrupted call must show in the status.
    if (log.find(kFlush, last_write) == std::string_view::npos ||
        (!retried && log.find_first_of(kAnyFailure) != log.npos)) {
      return "status 0 without a working flush after the last write (calls on the list: " + std::string(log) + ")";
    }
  }
  // A run that may have created the list flushes its folder, appending or
  // not, so that its name is on the disk too.
  const std::size_t created = log.find_last_of(kOpenMayCreate);
  if (created != std::string_view::npos) {
    const std::size_t folder = log.find(kFolderFlush, created);
    if (folder == std::string_view::npos || (!retried && log.find(kFolderFlushFailed) != log.npos)) {
      return "status 0 from a run that created the list without a working flush of its folder (calls on the list: " +
             std::string(log) + ")";
    }
  }
  return "";
}

}  // namespace chaos
