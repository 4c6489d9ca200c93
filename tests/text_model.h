#pragma once

// The text rules, as the tests see them from outside: a model of their own,
// written out rather than taken from the program, so that a wrong rule or
// constant there cannot slip into the checks. The chaos run and the fuzz
// target hold the program to it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text_model {

// The longest piece of a line the list takes.
inline constexpr std::size_t kPiece = 254;

// The lines, without their CR LF, that a run makes of `group`, applied to
// the whole input at once: up to the first Ctrl-Z, every CR dropped, each
// LF ends a line, a line longer than a piece goes as several, an empty one
// as one empty line. Where the input has not ended (`ended` false: a FIFO
// still open) and holds no Ctrl-Z, a line still waiting for its LF gives
// only its full pieces.
inline std::vector<std::string> model_lines(std::string_view group, bool ended = true) {
  if (const std::size_t ctrl_z = group.find('\x1a'); ctrl_z != std::string_view::npos) {
    group = group.substr(0, ctrl_z);
    ended = true;
  }
  std::string text(group);
  std::erase(text, '\r');
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t stop = lf == std::string::npos ? text.size() : lf;
    std::string line = text.substr(start, stop - start);
    if (lf == std::string::npos && !ended) line.resize(line.size() / kPiece * kPiece);
    if (line.empty() && lf != std::string::npos) lines.emplace_back();
    for (std::size_t at = 0; at < line.size(); at += kPiece) lines.push_back(line.substr(at, kPiece));
    start = stop + 1;
  }
  return lines;
}

}  // namespace text_model
