#include "copy_lines.h"

#include <cstring>

namespace figures {

namespace {

// Appends each line in a single call, so that a concurrent appender can
// never land inside one of our lines, and only holding the list's end, so
// that no run of ours is mid-append while another looks at the end or cuts
// it. The end is held for a read block's lines at a time.
class LineAppender final : public LineReceiver {
 public:
  LineAppender(ListFile& to, RunClock& clock, CopyResult& result)
      : to_(to), end_(to, clock), trail_(to, end_.sized()), result_(result) {}
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;

  bool take(std::string_view line) override {
    if (first_line_) {
      first_line_ = false;
      return take_first(line);
    }
    return hold() && append(line);
  }

  // Lets other runs of ours at the end, before a read that may wait.
  void let_go() { end_.let_go(); }

  // Once per read block, while its lines are still in view: keeps the last
  // one, and stops the run where the list lost bytes of ours meanwhile.
  bool block_done() {
    end_.make_way();
    result_.last.size = last_.copy(result_.last.bytes, sizeof result_.last.bytes);
    last_ = result_.last.text();
    if (failed()) return false;
    bool intact = true;
    // A position that cannot be had says nothing either way.
    if (trail_.intact(intact) || intact) return true;
    return fail(CopyResult::Failed::shortened);
  }

  bool failed() const { return result_.failed != CopyResult::Failed::nothing; }

 private:
  static bool lacks_line_end(int last) { return last != -1 && last != '\n'; }

  bool fail(CopyResult::Failed how, SystemError error = {}) {
    result_.failed = how;
    result_.error = error;
    return false;
  }

  // Whether a step on the list's end let the run go on; records why not.
  bool went_on(EndOutcome outcome, SystemError error = {}) {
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

  // A run that cannot have the end appends nothing more.
  bool hold() { return went_on(end_.hold()); }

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
    last_ = data;
    trail_.appended(data.size());
    return true;
  }

  // Keeps the list's old last entry whole when it lacks a line end, and our
  // lines visible when it ends in Ctrl-Z. A first look decides only whether
  // to read the marks ahead; what is done about the end is decided holding
  // it, when no run of ours can be appending. An end seen in LF needs no
  // second look: our runs only ever add whole lines.
  bool take_first(std::string_view line) {
    int last = -1;
    if (SystemError error = end_.settled_last_byte(last)) return fail(CopyResult::Failed::writing, error);
    if (last == kEndMoving) return fail(CopyResult::Failed::end_unsettled);
    if (last == static_cast<unsigned char>(kCtrlZ)) end_.read_end_marks_ahead();
    if (!hold()) return false;
    if (lacks_line_end(last)) {
      if (SystemError error = end_.settled_last_byte(last)) return fail(CopyResult::Failed::writing, error);
      if (last == kEndMoving) return fail(CopyResult::Failed::end_unsettled);
    }
    if (last == static_cast<unsigned char>(kCtrlZ)) {
      SystemError error;
      if (!went_on(end_.drop_end_marks(error, last), error)) return false;
    }
    char separated[kLongestAppend];
    if (lacks_line_end(last)) {
      kLineEnd.copy(separated, kLineEnd.size());
      line.copy(separated + kLineEnd.size(), line.size());
      line = {separated, kLineEnd.size() + line.size()};
    }
    if (!append(line)) {
      // It may lie in `separated`, which goes with this call.
      last_ = {};
      return false;
    }
    // Where the run's lines begin: a list cut and grown again by later
    // lines of ours still shows the last one in place.
    result_.first.size = line.copy(result_.first.bytes, sizeof result_.first.bytes);
    if (to_.append_end(result_.first.end)) result_.first.size = 0;
    trail_.start(result_.first.end);
    last_ = result_.first.text();
    return true;
  }

  ListFile& to_;
  EndKeeper end_;
  AppendTrail trail_;
  CopyResult& result_;
  bool first_line_ = true;
  // The last line appended, in view until the read block is done.
  std::string_view last_;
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
