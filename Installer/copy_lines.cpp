#include "copy_lines.h"

#include <cstring>
#include <memory>

#include "line_splitter.h"

namespace figures {

namespace {

constexpr char kLineEnd[] = {'\r', '\n'};

// Frames each piece as a line of the list and appends it in a single call,
// so that a concurrent appender can never land inside one of our lines.
class LineAppender final : public PieceReceiver {
 public:
  explicit LineAppender(LineDestination& to) : to_(to) {}

  bool take(std::string_view piece) override {
    std::size_t size = 0;
    if (first_line_) {
      first_line_ = false;
      // Keep the list's old last entry whole when it lacks a line end.
      int last = -1;
      if ((error_ = to_.last_byte(last))) return false;
      if (last != -1 && last != '\n') size = append_bytes(size, kLineEnd, sizeof kLineEnd);
    }
    size = append_bytes(size, piece.data(), piece.size());
    size = append_bytes(size, kLineEnd, sizeof kLineEnd);
    error_ = to_.append({line_, size});
    return !error_;
  }

  SystemError error() const { return error_; }

 private:
  std::size_t append_bytes(std::size_t at, const char* bytes, std::size_t count) {
    std::memcpy(line_ + at, bytes, count);
    return at + count;
  }

  LineDestination& to_;
  bool first_line_ = true;
  SystemError error_;
  char line_[2 * sizeof kLineEnd + kMaxPieceLength];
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
