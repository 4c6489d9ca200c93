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
    char separated[kLineEnd.size() + kMaxPieceLength + kLineEnd.size()];
    if (first_line_) {
      first_line_ = false;
      // Keep the list's old last entry whole when it lacks a line end.
      int last = -1;
      if ((error_ = to_.last_byte(last))) return false;
      if (last != -1 && last != '\n') {
        kLineEnd.copy(separated, kLineEnd.size());
        line.copy(separated + kLineEnd.size(), line.size());
        line = {separated, kLineEnd.size() + line.size()};
      }
    }
    error_ = to_.append(line);
    return !error_;
  }

  SystemError error() const { return error_; }

 private:
  LineDestination& to_;
  bool first_line_ = true;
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
