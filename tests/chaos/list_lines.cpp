#include "list_lines.h"

#include <algorithm>
#include <cstdio>

namespace chaos {

namespace {

constexpr char kCtrlZ = 26;

}  // namespace

int writer_of(std::string_view line) {
  if (line.starts_with('@')) return kForeign;
  if (line.size() >= 2 && line[0] == '#' && line[1] >= '1' && line[1] < '1' + kMaxRivals) return line[1] - '0';
  return kMainRun;
}

bool is_rival_first_line(std::string_view line) {
  return line.size() == 4 && writer_of(line) != kMainRun && writer_of(line) != kForeign && line.ends_with(":0");
}

ListLines split_list(std::string_view list, std::string_view old, bool end_seen, bool several_runs,
                     bool cut_then_stopped, bool cut_may_lose, bool foreign_marks) {
  ListLines result;
  std::size_t marks = 0;
  while (marks < old.size() && old[old.size() - 1 - marks] == kCtrlZ) ++marks;
  bool cut = false;
  if (end_seen && marks > 0 && !list.starts_with(old) && list.starts_with(old.substr(0, old.size() - marks))) {
    old.remove_suffix(marks);
    cut = true;
  } else if (!list.starts_with(old)) {
    result.fault = marks > 0 && !end_seen && list.starts_with(old.substr(0, old.size() - marks))
                       ? "the trailing Ctrl-Z was taken off where the run cannot see the end"
                       : "the old bytes changed";
    result.in_old_bytes = true;
    return result;
  }
  std::string_view tail = list.substr(old.size());
  if (cut && tail.starts_with(kCtrlZ)) {
    result.fault = "only part of the trailing run of Ctrl-Z was taken off";
    result.in_old_bytes = true;
    return result;
  }
  // Another program's line may come first and end the old entry itself.
  const bool ours_first = !tail.empty() && !tail.starts_with('@');
  if (ours_first && marks > 0 && !cut && end_seen) {
    result.fault = "the old list's trailing Ctrl-Z was left before the new lines";
    result.in_old_bytes = true;
    return result;
  }
  // The marks go only before a line of ours, or with a run stopped or failed
  // after taking them off.
  if (cut && !cut_then_stopped) {
    bool ours_follow = false;
    for (std::string_view rest = tail; !rest.empty();) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      if (!line.starts_with('@')) ours_follow = true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    if (!ours_follow) {
      result.fault = "the trailing Ctrl-Z was taken off with no line of ours after it and no run stopped";
      return result;
    }
  }
  const bool end_expected = end_seen && !old.empty() && !old.ends_with('\n');
  result.line_end_expected = end_expected;
  // A rival that waited out the end lock's bound goes on alone: its line end
  // and first line may land in a cut's instant and go with it, and the old
  // entry then runs into that rival's next line.
  const std::string_view first_line = tail.substr(0, tail.find("\r\n"));
  const int first_writer = writer_of(first_line);
  const bool rivals_end_cut = cut_may_lose && several_runs && first_writer != kMainRun && first_writer != kForeign &&
                              !is_rival_first_line(first_line);
  if (end_expected && ours_first && !rivals_end_cut) {
    if (!tail.starts_with("\r\n")) {
      result.fault = "no line end added after an old list lacking one";
      result.in_old_bytes = true;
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
    if (foreign_marks && writer_of(line) == kForeign && tail.starts_with(kCtrlZ)) tail.remove_prefix(1);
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
