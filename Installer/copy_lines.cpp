#include "copy_lines.h"

#include <algorithm>

#include "line_splitter.h"

namespace figures {

namespace {

// A wait measured twice, on the destination's clock and in pauses taken:
// whichever runs out first ends it, so it ends whatever the clock does.
class WaitBudget {
 public:
  explicit WaitBudget(std::chrono::milliseconds length) : time_left_(length), pauses_left_(length / kPause) {}

  // Pauses once, charged to this budget and to `also`; false when either is
  // spent or the run is to stop.
  bool pause(LineDestination& to, WaitBudget* also = nullptr) {
    if (spent() || (also && also->spent())) return false;
    const auto start = to.now();
    const bool go_on = to.pause();
    const auto took = std::max(to.now() - start, std::chrono::milliseconds{0});
    charge(took);
    if (also) also->charge(took);
    return go_on;
  }

 private:
  bool spent() const { return time_left_ <= std::chrono::milliseconds{0} || pauses_left_ <= 0; }
  void charge(std::chrono::milliseconds took) {
    --pauses_left_;
    time_left_ -= took;
  }

  std::chrono::milliseconds time_left_;
  std::chrono::milliseconds::rep pauses_left_;
};

// Appends each line in a single call, so that a concurrent appender can
// never land inside one of our lines.
class LineAppender final : public LineReceiver {
 public:
  explicit LineAppender(LineDestination& to) : to_(to) {}
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;
  ~LineAppender() { let_go(); }

  bool take(std::string_view line) override {
    if (first_line_) {
      first_line_ = false;
      return take_first(line);
    }
    if (to_.appends_need_hold() && !hold()) return false;
    error_ = to_.append(line);
    return !error_;
  }

  // Lets other runs of ours at the end, before a read that may wait.
  void let_go() {
    if (holding_) to_.release_end();
    holding_ = false;
  }

  SystemError error() const { return error_; }
  bool end_held() const { return end_held_; }

 private:
  static bool lacks_line_end(int last) { return last != -1 && last != '\n'; }

  // Another program's write grows the file a page at a time, so while it
  // runs the size can stop on a page boundary inside its line. A byte other
  // than LF there counts only once it has held a while; the while is shared
  // by every look of the run.
  SystemError settled_last_byte(int& last) {
    ListEnd end;
    for (;;) {
      if (SystemError error = to_.look_at_end(end)) return error;
      last = end.last_byte;
      if (!lacks_line_end(last) || !end.on_page_boundary || !settle_.pause(to_)) return {};
    }
  }

  // Holds the end until let_go(), unless it is held already. A run that
  // could not get it once goes on alone where only the first line needs it
  // (waiting again at every line would stretch a run without end), and
  // where it cannot be held at all. False where every append needs it and
  // it stays held elsewhere: no line may then go out.
  bool hold() {
    if (holding_ || alone_) return true;
    const EndHold hold = hold_end();
    holding_ = hold == EndHold::held;
    end_held_ = hold == EndHold::busy && to_.appends_need_hold();
    alone_ = !holding_;
    return !end_held_;
  }

  // Busy when the end can't be had in time. Where only the first line needs
  // it, one short bound. Where every append does, each run of ours holds it
  // for a whole block of lines and takes it again at once: a holder that
  // grows the list is appending, not stalled, and is waited for. Another
  // program that keeps appending while the holder is stalled would look the
  // same, so that wait has a bound of its own.
  EndHold hold_end() {
    const bool every_append = to_.appends_need_hold();
    const auto still = every_append ? kStalledHolderWait : kEndHoldWait;
    WaitBudget wait(still), longest(kEndHoldLongestWait);
    unsigned long long size = 0;
    for (;;) {
      const EndHold hold = to_.try_hold_end();
      if (hold != EndHold::busy) return hold;
      ListEnd end;
      if (every_append && !to_.look_at_end(end) && end.size != size) {
        size = end.size;
        wait = WaitBudget(still);
      }
      if (!wait.pause(to_, &longest)) return EndHold::busy;
    }
  }

  // Keeps the list's old last entry whole when it lacks a line end, and our
  // lines visible when it ends in Ctrl-Z. Another run of ours may be adding
  // that line end at this moment: only the run holding the end decides,
  // after looking again. One that gave up waiting looks again too: the line
  // end may have come while it waited.
  bool take_first(std::string_view line) {
    int last = -1;
    if ((error_ = settled_last_byte(last))) return false;
    const bool unended = lacks_line_end(last);
    if ((unended || to_.appends_need_hold()) && !hold()) return false;
    if (unended) error_ = settled_last_byte(last);
    if (!error_ && last == static_cast<unsigned char>(kEndOfText)) {
      ListEnd end;
      error_ = to_.drop_end_mark();
      if (!error_) error_ = to_.look_at_end(end);
      last = end.last_byte;
    }
    if (!error_) {
      char separated[kLineEnd.size() + kMaxPieceLength + kLineEnd.size()];
      if (lacks_line_end(last)) {
        kLineEnd.copy(separated, kLineEnd.size());
        line.copy(separated + kLineEnd.size(), line.size());
        line = {separated, kLineEnd.size() + line.size()};
      }
      error_ = to_.append(line);
    }
    if (!to_.appends_need_hold()) let_go();
    return !error_;
  }

  LineDestination& to_;
  bool first_line_ = true;
  bool holding_ = false;
  bool alone_ = false;
  bool end_held_ = false;
  WaitBudget settle_{kSettleWait};
  SystemError error_;
};

}  // namespace

CopyResult copy_lines(ByteSource& from, LineDestination& to) {
  // Not on the heap: a block that could not be had would end the run
  // midway, and a static one is mapped before the program starts at all.
  static char block[kReadBlockSize];
  LineSplitter splitter;
  LineAppender appender(to);
  for (;;) {
    std::size_t got = 0;
    // A piece in progress at a read error is dropped: it may not be whole.
    if (SystemError error = from.read({block, kReadBlockSize}, got)) {
      return {CopyResult::Failed::reading, error};
    }
    if (got == 0 || !splitter.feed({block, got}, appender)) break;
    // A FIFO may keep the next read waiting: not while holding the end.
    appender.let_go();
  }
  if (!appender.error() && !appender.end_held()) splitter.finish(appender);
  if (appender.error()) return {CopyResult::Failed::writing, appender.error()};
  if (appender.end_held()) return {CopyResult::Failed::end_held, {}};
  return {};
}

}  // namespace figures
