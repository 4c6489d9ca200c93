#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace figures {

// The figure list's tools read at most this many characters per entry.
inline constexpr std::size_t kMaxPieceLength = 254;
// Ctrl-Z (SUB): the end of a text file, as the list's readers see it.
inline constexpr char kCtrlZ = 26;
// Every line of the list ends so.
inline constexpr std::string_view kLineEnd = "\r\n";

class LineReceiver {
 public:
  // Gets one line of the list, its CR LF included. The view lasts until the
  // next call returns, or until the bytes fed are changed, whichever comes
  // first. Returns false to stop the splitter.
  virtual bool take(std::string_view line) = 0;

 protected:
  ~LineReceiver() = default;
};

// Turns the group file's bytes, block by block, into the lines to append:
// every CR is dropped, the first Ctrl-Z ends the input, a line longer than
// kMaxPieceLength goes out as consecutive pieces of at most that length, and
// each line or piece gets CR LF. Memory stays constant whatever the line
// length.
class LineSplitter {
 public:
  // Returns false once the input has ended at a Ctrl-Z or the receiver
  // refused a line; feed no more after that.
  bool feed(std::string_view bytes, LineReceiver& receiver);

  // Hands out the unfinished last line, if any. Call once, at the end of
  // the input (the end of the file or a Ctrl-Z).
  bool finish(LineReceiver& receiver);

 private:
  bool hand_out(LineReceiver& receiver);

  // The piece in progress, with room for its line end, and the one handed
  // out last, kept until the next is handed out.
  char lines_[2][kMaxPieceLength + kLineEnd.size()];
  std::size_t current_ = 0;
  std::size_t length_ = 0;
  // The line so far was handed out whole as full pieces: the LF that ends
  // it must not add an empty one.
  bool line_cut_at_piece_end_ = false;
};

}  // namespace figures
