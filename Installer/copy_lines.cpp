#include "copy_lines.h"

#include <cstring>

namespace figures {

namespace {

// Appends each line in a single call, so that a concurrent appender can
// never land inside one of our lines.
class LineAppender final : public LineReceiver {
 public:
  LineAppender(ListFile& to, RunClock& clock, CopyResult& result) : to_(to), end_(to, clock), result_(result) {}
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;

  bool take(std::string_view line) override {
    if (first_line_) {
      first_line_ = false;
      return take_first(line);
    }
    if (to_.appends_in_two_steps() && !hold()) return false;
    return append(line);
  }

  // Lets other runs of ours at the end, before a read that may wait.
  void let_go() { end_.let_go(); }

  // Once per read block: the list may only have grown by our lines and
  // others' since the last look. One that became shorter lost lines of ours
  // (cut, or written over in place), and the run stops appending to it.
  bool block_done() {
    let_go();
    if (since_checked_ == 0 || failed()) return !failed();
    unsigned long long end = 0;
    std::optional<unsigned long long> size;
    // A FIFO or a device keeps nothing to find again, and its position says
    // nothing.
    if (to_.size(size) || !size || to_.append_end(end)) return true;
    if (end < checked_end_ + since_checked_) return fail(CopyResult::Failed::shortened);
    checked_end_ = end;
    since_checked_ = 0;
    return true;
  }

  bool failed() const { return result_.failed != CopyResult::Failed::nothing; }

 private:
  static bool lacks_line_end(int last) { return last != -1 && last != '\n'; }

  bool fail(CopyResult::Failed how, SystemError error = {}) {
    result_.failed = how;
    result_.error = error;
    return false;
  }

  bool fail(EndOutcome outcome, SystemError error) {
    switch (outcome) {
      case EndOutcome::done:
        return true;
      case EndOutcome::stopped:
        return fail(CopyResult::Failed::stopped);
      case EndOutcome::lock_timed_out:
        return fail(CopyResult::Failed::end_lock_timed_out);
      case EndOutcome::end_unsettled:
        return fail(CopyResult::Failed::end_unsettled);
      case EndOutcome::marks_kept:
        result_.end_marks_kept = true;
        break;
      case EndOutcome::failed:
        break;
    }
    return fail(CopyResult::Failed::writing, error);
  }

  // Where every append needs the end, a run that cannot have it appends
  // nothing more.
  bool hold() { return fail(end_.hold(), {}); }

  bool append(std::string_view data) {
    std::size_t landed = 0;
    if (SystemError error = to_.append(data, landed)) {
      if (landed > 0) result_.partial = end_.take_back(landed);
      return fail(CopyResult::Failed::writing, error);
    }
    if (landed < data.size()) {
      unsigned long long end = 0;
      SystemError reason = to_.append_end(end);
      if (!reason) reason = to_.short_append_reason(end);
      if (landed > 0) result_.partial = end_.take_back(landed);
      return fail(CopyResult::Failed::writing, reason);
    }
    std::memcpy(result_.last.bytes, data.data(), data.size());
    result_.last.size = data.size();
    since_checked_ += data.size();
    if (result_.first.size == 0) {
      result_.first = result_.last;
      // Where the run's lines begin: a list cut and grown again by later
      // lines of ours still shows the last one in place.
      if (to_.append_end(result_.first.end)) result_.first.size = 0;
      checked_end_ = result_.first.end;
      since_checked_ = 0;
    }
    return true;
  }

  // Keeps the list's old last entry whole when it lacks a line end, and our
  // lines visible when it ends in Ctrl-Z. Another run of ours may be adding
  // that line end at this moment: only the run holding the end decides,
  // after looking again.
  bool take_first(std::string_view line) {
    int last = -1;
    if (SystemError error = end_.settled_last_byte(last)) return fail(CopyResult::Failed::writing, error);
    if (last == kEndMoving) return fail(CopyResult::Failed::end_unsettled);
    const bool unended = lacks_line_end(last);
    if (last == static_cast<unsigned char>(kCtrlZ)) end_.read_end_marks_ahead();
    if ((unended || to_.appends_in_two_steps()) && !hold()) return false;
    if (unended) {
      if (SystemError error = end_.settled_last_byte(last)) return fail(CopyResult::Failed::writing, error);
      if (last == kEndMoving) return fail(CopyResult::Failed::end_unsettled);
    }
    if (last == static_cast<unsigned char>(kCtrlZ)) {
      SystemError error;
      if (!fail(end_.drop_end_marks(error), error)) return false;
      ListEnd end;
      if ((error = look_at_end(to_, end))) return fail(CopyResult::Failed::writing, error);
      if (end.unsettled) return fail(CopyResult::Failed::end_unsettled);
      last = end.last_byte;
    }
    char separated[kLongestAppend];
    if (lacks_line_end(last)) {
      kLineEnd.copy(separated, kLineEnd.size());
      line.copy(separated + kLineEnd.size(), line.size());
      line = {separated, kLineEnd.size() + line.size()};
    }
    const bool appended = append(line);
    if (!to_.appends_in_two_steps()) end_.let_go();
    return appended;
  }

  ListFile& to_;
  EndKeeper end_;
  CopyResult& result_;
  bool first_line_ = true;
  // Where the list ended at the last look, and what we appended since.
  unsigned long long checked_end_ = 0, since_checked_ = 0;
};

}  // namespace

CopyResult copy_lines(ByteSource& from, ListFile& to, RunClock& clock) {
  // Not on the heap: a block that could not be had would end the run
  // midway, and a static one is mapped before the program starts at all.
  static char block[kReadBlockSize];
  CopyResult result;
  LineSplitter splitter;
  LineAppender appender(to, clock, result);
  for (;;) {
    std::size_t got = 0;
    // A piece in progress at a read error is dropped: it may not be whole.
    if (SystemError error = from.read({block, kReadBlockSize}, got)) {
      appender.let_go();
      result.failed = CopyResult::Failed::reading;
      result.error = error;
      return result;
    }
    // A FIFO may keep the next read waiting: not while holding the end.
    if (got == 0 || !splitter.feed({block, got}, appender) || !appender.block_done()) break;
  }
  if (!appender.failed()) splitter.finish(appender);
  appender.block_done();
  return result;
}

}  // namespace figures
