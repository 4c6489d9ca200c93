#include "line_splitter.h"

#include <algorithm>
#include <cstring>

namespace figures {

namespace {

// First LF, CR or Ctrl-Z in [begin, end), or end. memchr is vectorised,
// which keeps the scan far below the cost of the per-line write.
const char* find_special(const char* begin, const char* end) {
  const char* stop = end;
  for (char c : {'\n', '\r', kEndOfText}) {
    if (auto* hit = static_cast<const char*>(std::memchr(begin, c, static_cast<std::size_t>(stop - begin)))) {
      stop = hit;
    }
  }
  return stop;
}

}  // namespace

bool LineSplitter::hand_out(PieceReceiver& receiver) {
  std::string_view piece(piece_, length_);
  length_ = 0;
  return receiver.take(piece);
}

bool LineSplitter::feed(std::string_view bytes, PieceReceiver& receiver) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char* window_end = p + std::min(kMaxPieceLength - length_, static_cast<std::size_t>(end - p));
    const char* stop = find_special(p, window_end);
    std::memcpy(piece_ + length_, p, static_cast<std::size_t>(stop - p));
    length_ += static_cast<std::size_t>(stop - p);
    p = stop;

    if (stop == window_end) {
      if (length_ == kMaxPieceLength) {
        line_cut_at_piece_end_ = true;
        if (!hand_out(receiver)) return false;
      }
      continue;
    }

    switch (*p++) {
      case '\n':
        if (length_ > 0 || !line_cut_at_piece_end_) {
          if (!hand_out(receiver)) return false;
        }
        line_cut_at_piece_end_ = false;
        break;
      case '\r':
        break;
      default:  // Ctrl-Z
        return false;
    }
  }
  return true;
}

bool LineSplitter::finish(PieceReceiver& receiver) {
  line_cut_at_piece_end_ = false;
  return length_ == 0 || hand_out(receiver);
}

}  // namespace figures
