#include "copy_lines.h"

#include <memory>

#include "line_splitter.h"

namespace figures {

namespace {

// Appends each line in a single call, so that a concurrent appender can
// never land inside one of our lines.
class LineAppender final : public LineReceiver {
 public:
  explicit LineAppender(LineDestination& to) : to_(to) {}

  bool take(std::string_view line) override {
    if (first_line_) {
      first_line_ = false;
      return take_first(line);
    }
    error_ = to_.append(line);
    return !error_;
  }

  SystemError error() const { return error_; }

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
      if (!lacks_line_end(last) || !end.on_page_boundary || settle_left_ <= std::chrono::milliseconds{0}) return {};
      const auto start = to_.now();
      const bool go_on = to_.pause();
      settle_left_ -= to_.now() - start;
      if (!go_on) return {};
    }
  }

  // False when the end can't be had in a short time; the run then goes on
  // alone.
  bool hold_end() {
    const auto start = to_.now();
    for (;;) {
      const EndHold hold = to_.try_hold_end();
      if (hold != EndHold::busy) return hold == EndHold::held;
      if (to_.now() - start >= kEndHoldWait || !to_.pause()) return false;
    }
  }

  // Keeps the list's old last entry whole when it lacks a line end. Another
  // run of ours may be adding that line end at this moment: only the run
  // holding the end decides, after looking again.
  bool take_first(std::string_view line) {
    int last = -1;
    if ((error_ = settled_last_byte(last))) return false;
    const bool held = lacks_line_end(last) && hold_end();
    if (held) error_ = settled_last_byte(last);
    if (!error_) {
      char separated[kLineEnd.size() + kMaxPieceLength + kLineEnd.size()];
      if (lacks_line_end(last)) {
        kLineEnd.copy(separated, kLineEnd.size());
        line.copy(separated + kLineEnd.size(), line.size());
        line = {separated, kLineEnd.size() + line.size()};
      }
      error_ = to_.append(line);
    }
    if (held) to_.release_end();
    return !error_;
  }

  LineDestination& to_;
  bool first_line_ = true;
  std::chrono::milliseconds settle_left_ = kSettleWait;
  SystemError error_;
};

}  // namespace

CopyResult copy_lines(ByteSource& from, LineDestination& to) {
  auto block = std::make_unique<char[]>(kReadBlockSize);
  LineSplitter splitter;
  LineAppender appender(to);
  for (;;) {
    std::size_t got = 0;
    // A piece in progress at a read error is dropped: it may not be whole.
    if (SystemError error = from.read({block.get(), kReadBlockSize}, got)) {
      return {CopyResult::Failed::reading, error};
    }
    if (got == 0 || !splitter.feed({block.get(), got}, appender)) break;
  }
  if (!appender.error()) splitter.finish(appender);
  if (appender.error()) return {CopyResult::Failed::writing, appender.error()};
  return {};
}

}  // namespace figures
