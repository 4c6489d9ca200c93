#include "line_splitter.h"

#include <algorithm>
#include <cstring>

namespace figures {

namespace {

const char* find(const char* begin, const char* end, char c) {
  return static_cast<const char*>(std::memchr(begin, c, static_cast<std::size_t>(end - begin)));
}

}  // namespace

bool LineSplitter::hand_out(LineReceiver& receiver) {
  std::memcpy(lines_[current_] + length_, kLineEnd.data(), kLineEnd.size());
  std::string_view line(lines_[current_], length_ + kLineEnd.size());
  current_ ^= 1;
  length_ = 0;
  return receiver.take(line);
}

bool LineSplitter::feed(std::string_view bytes, LineReceiver& receiver) {
  const char* p = bytes.data();
  // Nothing after the first Ctrl-Z counts.
  const char* const ctrl_z = find(p, p + bytes.size(), kCtrlZ);
  const char* const end = ctrl_z ? ctrl_z : p + bytes.size();
  while (p < end) {
    const std::size_t room = kMaxPieceLength - length_;
    const char* const window_end = p + std::min(room, static_cast<std::size_t>(end - p));
    // Each line's cost beyond its write is these two searches, so they reach
    // just far enough to see the CR LF that ends a line filling the room.
    const char* const limit = p + std::min(room + kLineEnd.size(), static_cast<std::size_t>(end - p));
    const char* const lf = find(p, limit, '\n');
    const char* const cr = find(p, lf ? lf : limit, '\r');

    // The common case: a whole line ended by CR LF within the block is
    // already the line to write. The search limit keeps it within a piece.
    if (length_ == 0 && lf && cr && cr + 1 == lf) {
      if (cr > p || !line_cut_at_piece_end_) {
        if (!receiver.take({p, static_cast<std::size_t>(lf + 1 - p)})) return false;
      }
      line_cut_at_piece_end_ = false;
      p = lf + 1;
      continue;
    }

    const char* stop = window_end;
    if (cr && cr < stop) stop = cr;
    if (lf && lf < stop) stop = lf;
    std::memcpy(lines_[current_] + length_, p, static_cast<std::size_t>(stop - p));
    length_ += static_cast<std::size_t>(stop - p);
    p = stop;

    if (stop == window_end) {
      if (length_ == kMaxPieceLength) {
        line_cut_at_piece_end_ = true;
        if (!hand_out(receiver)) return false;
      }
      continue;
    }

    if (*p++ == '\n') {
      if (length_ > 0 || !line_cut_at_piece_end_) {
        if (!hand_out(receiver)) return false;
      }
      line_cut_at_piece_end_ = false;
    }
  }
  return !ctrl_z;
}

bool LineSplitter::finish(LineReceiver& receiver) {
  line_cut_at_piece_end_ = false;
  return length_ == 0 || hand_out(receiver);
}

}  // namespace figures
