#include "list_end.h"

#include <algorithm>
#include <string_view>

namespace figures {

namespace {

constexpr int kCtrlZByte = static_cast<unsigned char>(kCtrlZ);

// The byte before `size`, or -1 when the list has since become shorter.
SystemError read_last_byte(ListFile& list, unsigned long long size, int& last) {
  char byte = 0;
  std::size_t got = 0;
  if (SystemError error = list.read_at({&byte, 1}, size - 1, got)) return error;
  last = got == 1 ? static_cast<unsigned char>(byte) : -1;
  return {};
}

using ReadAt = SystemError (ListFile::*)(std::span<char>, unsigned long long, std::size_t&);

// Reads all of `into` from `offset`: a network or user-space file system may
// hand out less than asked before the end. `got` is short only at the end.
SystemError read_fully(ListFile& list, std::span<char> into, unsigned long long offset, std::size_t& got,
                       ReadAt read = &ListFile::read_at) {
  got = 0;
  for (std::size_t more = 1; got < into.size() && more > 0; got += more) {
    if (SystemError error = (list.*read)(into.subspan(got), offset + got, more)) return error;
  }
  return {};
}

}  // namespace

SystemError look_at_end(ListFile& list, ListEnd& end) {
  for (int round = 0; round < kEndMarkRounds; ++round) {
    end = {};
    if (SystemError error = list.size(end.size)) return error;
    if (!end.size || *end.size == 0 || !list.readable()) return {};
    if (SystemError error = read_last_byte(list, *end.size, end.last_byte)) return error;
    // Shorter since its size was read: that size and byte say nothing.
    if (end.last_byte == -1) continue;
    const unsigned long page = list.page_size();
    end.on_page_boundary = page > 0 && *end.size % page == 0;
    return {};
  }
  end.unsettled = true;
  return {};
}

SystemError count_end_marks(ListFile& list, unsigned long long size, unsigned long long& marks, bool& moved) {
  marks = 0;
  moved = false;
  static char block[kMarkBlockSize];
  while (marks < size) {
    const auto want = static_cast<std::size_t>(std::min<unsigned long long>(sizeof block, size - marks));
    std::size_t got = 0;
    if (SystemError error = read_fully(list, {block, want}, size - marks - want, got)) return error;
    if (got < want) {
      moved = true;
      marks = 0;
      return {};
    }
    const std::string_view tail{block, want};
    const std::size_t last_other = tail.find_last_not_of(kCtrlZ);
    if (last_other != std::string_view::npos) {
      marks += want - 1 - last_other;
      break;
    }
    marks += want;
  }
  return {};
}

WaitBudget::WaitBudget(std::chrono::milliseconds length, RunClock* whole)
    : time_left_(length), pauses_left_(length / kPause), counted_to_(whole ? whole->now() : kNotWhole) {}

bool WaitBudget::pause(RunClock& clock, WaitBudget* also) {
  if (spent() || (also && also->spent())) return false;
  const auto start = counted_to_ == kNotWhole ? clock.now() : counted_to_;
  const bool go_on = clock.pause();
  const auto end = clock.now();
  const auto took = std::max(end - start, std::chrono::milliseconds{0});
  if (counted_to_ != kNotWhole) counted_to_ = end;
  charge(took);
  if (also) also->charge(took);
  return go_on;
}

bool WaitBudget::spent() const { return time_left_ <= std::chrono::milliseconds{0} || pauses_left_ <= 0; }

void WaitBudget::charge(std::chrono::milliseconds took) {
  --pauses_left_;
  time_left_ -= took;
}

EndKeeper::EndKeeper(ListFile& list, RunClock& clock) : list_(list), clock_(clock) {
  std::optional<unsigned long long> size;
  // Where the size cannot be had, the end is kept as for any list.
  sized_ = list.size(size) || size;
  alone_ = !sized_;
}

// Another program's write grows the file a page at a time, so while it runs
// the size can stop on a page boundary inside its line, or right after its
// LF with a Ctrl-Z still to come (our line would then go behind it). The
// last byte there counts only once it has held a while.
bool EndKeeper::waited_for_write(int last, const ListEnd& end) {
  return last != -1 && end.on_page_boundary && (holding_ ? settle_holding_ : settle_).pause(clock_);
}

SystemError EndKeeper::settled_last_byte(int& last) {
  ListEnd end;
  for (;;) {
    if (SystemError error = look_at_end(list_, end)) return error;
    last = end.unsettled ? kEndMoving : end.last_byte;
    if (!waited_for_write(last, end)) return {};
  }
}

// A run of ours holds the end for each read block's lines and takes it again
// at once: a holder that grows the list is appending, not stalled, and is
// waited for. Another program that keeps appending while the holder is
// stalled would look the same, so that wait has a bound of its own. Another
// program's lock over the whole file is waited for alike wherever a run
// needs the end, which is for every line: runs that went on past it would
// decide about the end together.
EndLock EndKeeper::wait_for_lock() {
  WaitBudget still(kStalledHolderWait, &clock_), longest(kEndHoldLongestWait);
  std::optional<unsigned long long> size;
  bool looked = false;
  for (;;) {
    const EndLock lock = list_.try_lock_end();
    if (lock != EndLock::busy) return lock;
    std::optional<unsigned long long> now;
    if (!list_.size(now) && now != size) {
      if (looked) still = WaitBudget(kStalledHolderWait, &clock_);
      size = now;
    }
    looked = true;
    if (!still.pause(clock_, &longest)) return lock;
  }
}

EndOutcome EndKeeper::hold() {
  if (holding_ || alone_) return EndOutcome::done;
  for (int pause = 0; way_owed_ && pause < kMakeWayPauses; ++pause) {
    if (!clock_.pause()) return EndOutcome::stopped;
  }
  way_owed_ = false;
  const EndLock lock = wait_for_lock();
  holding_ = lock == EndLock::held;
  if (holding_) held_since_ = clock_.now();
  if (!holding_ && clock_.stopping()) return EndOutcome::stopped;
  if (lock == EndLock::busy) return EndOutcome::lock_timed_out;
  // A file system without locks gives none: trying again at every line
  // would only cost calls.
  alone_ = !holding_;
  return EndOutcome::done;
}

void EndKeeper::let_go() {
  if (holding_) list_.unlock_end();
  holding_ = false;
}

void EndKeeper::make_way() {
  way_owed_ = holding_ && clock_.now() - held_since_ >= kLongHold;
  let_go();
}

void EndKeeper::read_end_marks_ahead() {
  ListEnd end;
  unsigned long long marks = 0;
  bool moved = false;
  if (!look_at_end(list_, end) && end.size) count_end_marks(list_, *end.size, marks, moved);
}

// Readers stop at the first Ctrl-Z and would never see what follows. The
// end may move while the run is counted (another program shortening or
// appending to the list): the count is taken again until it holds.
// Since every run of ours appends only holding the end, a cut made holding
// it takes no line of theirs.
EndOutcome EndKeeper::drop_end_marks(SystemError& error, int& last) {
  const auto failure = [this] { return clock_.stopping() ? EndOutcome::stopped : EndOutcome::failed; };
  for (int round = 0;; ++round) {
    ListEnd end;
    if ((error = look_at_end(list_, end))) return failure();
    if (!end.unsettled && end.last_byte != kCtrlZByte) {
      // Another program's line ending in Ctrl-Z may be half written here
      // too; the wait is not a round.
      if (waited_for_write(end.last_byte, end)) {
        --round;
        continue;
      }
      last = end.last_byte;
      return EndOutcome::done;
    }
    // This look only confirms the last round's cut.
    if (round == kEndMarkRounds) return EndOutcome::end_unsettled;
    if (end.unsettled) continue;
    const unsigned long long size = *end.size;
    unsigned long long marks = 0;
    bool moved = false;
    if ((error = count_end_marks(list_, size, marks, moved))) return failure();
    if (moved || marks == 0) continue;
    // Still the end, at the same size? A line of ours never ends in Ctrl-Z.
    // Another program's append between this last reading of the size and
    // the cut would go with the marks: no system cuts a file only if its
    // size is still the one given.
    int now_last = -1;
    if ((error = read_last_byte(list_, size, now_last))) return failure();
    if (now_last != kCtrlZByte) continue;
    if (clock_.stopping()) return EndOutcome::stopped;
    std::optional<unsigned long long> now;
    if ((error = list_.size(now))) return failure();
    if (now != size) continue;
    if ((error = list_.cut(size - marks))) return EndOutcome::marks_kept;
  }
}

// Anything after the part belongs to another program: the part is cut only
// while it is still the list's end. Without the end (a file system without
// locks) it is cut all the same, as every other step goes on alone there.
PartialLine EndKeeper::take_back(std::size_t landed) {
  PartialLine partial = PartialLine::at_end;
  unsigned long long end = 0;
  std::optional<unsigned long long> size;
  if ((holding_ || alone_) && !list_.append_end(end) && !list_.size(size) && size && end >= landed) {
    if (*size != end) {
      partial = PartialLine::before_other_data;
    } else if (!list_.cut(end - landed)) {
      partial = PartialLine::none;
    }
  }
  return partial;
}

void AppendTrail::start(unsigned long long end) {
  checked_end_ = end;
  since_checked_ = 0;
}

SystemError AppendTrail::intact(bool& intact) {
  intact = true;
  if (!sized_ || since_checked_ == 0) return {};
  unsigned long long end = 0;
  if (SystemError error = list_.append_end(end)) return error;
  intact = end >= checked_end_ + since_checked_;
  start(end);
  return {};
}

namespace {

// Whether `line` ends at `end` in the file `read` reads.
SystemError still_there(ListFile& list, ReadAt read, std::string_view line, unsigned long long end, bool& there) {
  there = end >= line.size();
  if (!there) return {};
  char back[kLongestAppend];
  const std::size_t length = std::min(line.size(), sizeof back);
  std::size_t got = 0;
  if (SystemError error = read_fully(list, {back, length}, end - length, got, read)) return error;
  there = std::string_view(back, got) == line.substr(line.size() - length);
  return {};
}

// Whether the file the path names now holds both lines where they went.
SystemError both_there(ListFile& list, std::string_view first_line, unsigned long long first_end,
                       std::string_view last_line, unsigned long long last_end, bool& same, bool& there) {
  if (SystemError error = list.still_named(same)) return error;
  there = false;
  // A list we may only write: only its size can tell, and only of itself.
  if (!list.readable()) {
    std::optional<unsigned long long> size;
    if (SystemError error = list.size(size)) return error;
    there = same && size && last_end <= *size;
    return {};
  }
  const ReadAt read = same ? &ListFile::read_at : &ListFile::read_named_at;
  if (SystemError error = still_there(list, read, last_line, last_end, there)) return error;
  if (there && !first_line.empty()) return still_there(list, read, first_line, first_end, there);
  return {};
}

}  // namespace

SystemError lines_kept(ListFile& list, RunClock& clock, std::string_view first_line, unsigned long long first_end,
                       std::string_view last_line, LinesKept& kept) {
  kept = LinesKept::yes;
  std::optional<unsigned long long> size;
  if (last_line.empty()) return {};
  if (SystemError error = list.size(size)) return error;
  // A FIFO or a device keeps nothing to find again.
  if (!size) return {};
  unsigned long long last_end = 0;
  if (SystemError error = list.append_end(last_end)) return error;
  // An editor's save (a copy renamed over the list, or the list cut and
  // written again) holds our lines where they went once it is over.
  WaitBudget watch(kSettleWait);
  for (;;) {
    bool same = true, there = false;
    if (SystemError error = both_there(list, first_line, first_end, last_line, last_end, same, there)) return error;
    kept = there ? LinesKept::yes : same ? LinesKept::shortened : LinesKept::replaced;
    if (there || !watch.pause(clock)) return {};
  }
}

}  // namespace figures
