#include "chaos_support.h"

#include <algorithm>
#include <cstdio>

namespace chaos {

namespace {

constexpr std::size_t kPiece = 254;
constexpr char kCtrlZ = 26;

}  // namespace

int writer_of(std::string_view line) {
  if (line.starts_with('@')) return kForeign;
  if (line.size() >= 2 && line[0] == '#' && line[1] >= '1' && line[1] < '1' + kMaxRivals) return line[1] - '0';
  return kMainRun;
}

std::vector<std::string> model_lines(std::string_view group, bool ended) {
  std::vector<std::string> lines;
  std::string piece;
  // Characters of the current line so far, pieces already out included: a
  // LF right after a full piece ends the line with no empty piece.
  std::size_t line_length = 0;
  for (char byte : group) {
    if (byte == kCtrlZ) {
      ended = true;
      break;
    }
    if (byte == '\r') continue;
    if (byte == '\n') {
      if (!piece.empty() || line_length == 0) lines.push_back(piece);
      piece.clear();
      line_length = 0;
      continue;
    }
    piece += byte;
    ++line_length;
    if (piece.size() == kPiece) {
      lines.push_back(piece);
      piece.clear();
    }
  }
  if (ended && !piece.empty()) lines.push_back(piece);
  return lines;
}

bool is_rival_first_line(std::string_view line) {
  return line.size() == 4 && writer_of(line) != kMainRun && writer_of(line) != kForeign && line.ends_with(":0");
}

ListLines split_list(std::string_view list, std::string_view old, bool end_seen, bool several_runs) {
  ListLines result;
  const bool trailing_ctrl_z = end_seen && old.ends_with(kCtrlZ);
  if (trailing_ctrl_z && !list.starts_with(old) && list.starts_with(old.substr(0, old.size() - 1))) {
    old.remove_suffix(1);
  } else if (!list.starts_with(old)) {
    result.fault = "the old bytes changed";
    return result;
  }
  std::string_view tail = list.substr(old.size());
  // Another program's line may come first and end the old entry itself.
  const bool ours_first = !tail.empty() && !tail.starts_with('@');
  if (ours_first && old.ends_with(kCtrlZ) && trailing_ctrl_z) {
    result.fault = "the old list's trailing Ctrl-Z was left before the new lines";
    return result;
  }
  const bool end_expected = end_seen && !old.empty() && !old.ends_with('\n');
  result.line_end_expected = end_expected;
  if (end_expected && ours_first) {
    if (!tail.starts_with("\r\n")) {
      result.fault = "no line end added after an old list lacking one";
      return result;
    }
    result.added_line_end = true;
    tail.remove_prefix(2);
  }
  // Another program's line may also land between our run's look at the end
  // and its write: the line end it adds then follows that line.
  bool end_may_follow = end_expected && !ours_first;
  bool after_foreign = false;
  while (!tail.empty()) {
    if (end_may_follow && !tail.starts_with('@')) {
      end_may_follow = false;
      if (tail.starts_with("\r\n")) {
        result.added_line_end = true;
        tail.remove_prefix(2);
        continue;
      }
    }
    // A line end after another program's line: ours, where a run of ours
    // looked at the end in the middle of that program's long write and, the
    // write outlasting the settle wait, took it for an unended entry.
    const bool late =
        end_expected && several_runs &&
        (result.by_writer[kMainRun].empty() || is_rival_first_line(tail.substr(2, tail.find("\r\n", 2) - 2)));
    if (tail.starts_with("\r\n") && (late || after_foreign)) {
      result.maybe_late.push_back(result.by_writer[kMainRun].size());
    }
    const std::size_t end = tail.find("\r\n");
    if (end == std::string_view::npos) {
      result.fault = "a torn line at the end: " + shown(tail);
      return result;
    }
    std::string_view line = tail.substr(0, end);
    // Only another writer's lines hold a tag, and only at their start.
    const std::size_t tag = line.find_first_of("#@", 1);
    if (tag != std::string_view::npos && line.substr(0, tag).find('\n') == std::string_view::npos) {
      result.parts.emplace_back(line.substr(0, tag));
      line.remove_prefix(tag);
    }
    // A part ending in CR (a write cut between CR and LF) that a rival of
    // ours, seeing no LF at the end, ended with its own line end.
    if (tag == std::string_view::npos && line.find_first_of("\r\n") == line.size() - 1 && line.ends_with('\r') &&
        is_rival_first_line(tail.substr(end + 2, tail.find("\r\n", end + 2) - end - 2))) {
      result.parts.emplace_back(line);
      tail.remove_prefix(end + 2);
      continue;
    }
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      result.fault = "a torn line: " + shown(line);
      return result;
    }
    // Only a write longer than a page can be seen half done.
    after_foreign = writer_of(line) == kForeign && line.size() > 4096;
    result.by_writer[static_cast<std::size_t>(writer_of(line))].emplace_back(line);
    tail.remove_prefix(end + 2);
  }
  return result;
}

int drop_late_line_ends(std::vector<std::string>& ours, const std::vector<std::size_t>& maybe_late,
                        const std::vector<std::string>& model) {
  // At most one per rival: a handful, so every choice is tried.
  if (maybe_late.empty() || maybe_late.size() > 8 || is_prefix(ours, model)) return 0;
  int best = 0;
  std::vector<std::string> best_lines;
  for (unsigned drop = 1; drop < 1u << maybe_late.size(); ++drop) {
    const int count = __builtin_popcount(drop);
    if (best != 0 && count >= best) continue;
    std::vector<std::string> kept;
    for (std::size_t i = 0, next = 0; i < ours.size(); ++i) {
      if (next < maybe_late.size() && maybe_late[next] == i) {
        if (drop >> next++ & 1) continue;
      }
      kept.push_back(ours[i]);
    }
    if (is_prefix(kept, model)) {
      best = count;
      best_lines = std::move(kept);
    }
  }
  if (best != 0) ours = std::move(best_lines);
  return best;
}

bool is_prefix(const std::vector<std::string>& lines, const std::vector<std::string>& model) {
  if (lines.size() > model.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != model[i]) return false;
  }
  return true;
}

std::size_t lost_in_one_gap(const std::vector<std::string>& lines, const std::vector<std::string>& model) {
  if (lines.size() >= model.size()) return 0;
  std::size_t same = 0;
  while (same < lines.size() && lines[same] == model[same]) ++same;
  if (same == lines.size()) return model.size() - lines.size();
  // The rest of the lines must follow the gap: they fix where it ends.
  const std::size_t rest = lines.size() - same;
  for (std::size_t gap_end = same + 1; gap_end + rest <= model.size(); ++gap_end) {
    if (std::equal(lines.begin() + static_cast<std::ptrdiff_t>(same), lines.end(),
                   model.begin() + static_cast<std::ptrdiff_t>(gap_end))) {
      return gap_end - same;
    }
  }
  return 0;
}

std::string message_fault(std::string_view err, std::string_view line_end) {
  if (err.empty()) return "no message";
  int count = 0;
  while (!err.empty()) {
    const std::size_t end = err.find(line_end);
    if (end == std::string_view::npos) return "a message without its line end: " + shown(err);
    const std::string_view line = err.substr(0, end);
    err.remove_prefix(end + line_end.size());
    const bool names_a_file = line.starts_with("append-figures: group19_figures.txt: ") ||
                              line.starts_with("append-figures: ../figure_list.txt: ");
    if (!names_a_file || line.ends_with(": ")) return "a message naming no file or no reason: " + shown(line);
    // The group file; the list's write, the part of a line it left, its
    // flush on top; a close.
    if (++count > 5) return "more message lines than failures";
  }
  return "";
}

std::string shown(std::string_view bytes, std::size_t most) {
  std::string text;
  auto show = [&](std::string_view part) {
    for (unsigned char c : part) {
      if (c == '\r') {
        text += "\\r";
      } else if (c == '\n') {
        text += "\\n";
      } else if (c < 32 || c >= 127 || c == '\\') {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02x", c);
        text += code;
      } else {
        text += static_cast<char>(c);
      }
    }
  };
  if (bytes.size() <= most) {
    show(bytes);
  } else {
    show(bytes.substr(0, most / 2));
    text += "...(" + std::to_string(bytes.size() - most) + " bytes)...";
    show(bytes.substr(bytes.size() - most / 2));
  }
  return "\"" + text + "\"";
}

}  // namespace chaos
