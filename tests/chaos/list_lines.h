#pragma once

// The chaos run's reading of a list after several writers into each
// writer's lines, and the checks of those lines against the text rules'
// model (text_model.h).

#include <string>
#include <string_view>
#include <vector>

#include "text_model.h"

namespace chaos {

using text_model::model_lines;

// Who wrote a line: the run under test, a rival run of ours (tagged '#' and
// its number), or another program (tagged '@'). The group file of the run
// under test never holds either tag.
inline constexpr int kMainRun = 0;
inline constexpr int kMaxRivals = 4;
inline constexpr int kForeign = kMaxRivals + 1;
inline constexpr int kWriters = kForeign + 1;

int writer_of(std::string_view line);

// A list split into its writers' lines, or why it cannot be.
struct ListLines {
  std::string fault;  // empty when the list is old bytes, then whole lines
  // The fault is in the old bytes or their end (changed, Ctrl-Z, the line
  // end added), which nobody's appends after them can bring about.
  bool in_old_bytes = false;
  bool added_line_end = false;
  // The old list lacked a line end that our runs could see.
  bool line_end_expected = false;
  // Empty entries right before a rival's first line or right after another
  // program's line, by their place among the run under test's lines: each
  // may be a line end added late (see `several_runs`), or added while that
  // program's long write stalled past the settle wait, rather than an empty
  // line of that run.
  std::vector<std::size_t> maybe_late;
  // Parts of a line of the run under test with another writer's line right
  // after them, as a write cut short and not taken back leaves.
  std::vector<std::string> parts;
  std::vector<std::vector<std::string>> by_writer = std::vector<std::vector<std::string>>(kWriters);
};

// `end_seen`: our runs can read the list's end. Then the run of Ctrl-Z that
// ends the old list goes, all of it, before the first line of ours, and one
// CR LF comes before that line when the old list without them lacks its
// line end; where the end cannot be seen the marks stay and the lines follow
// them. `several_runs`: more than one run of ours appended, so a second line
// end may come late. `cut_then_stopped`: a run of ours was stopped or failed,
// so it may have taken the marks off and written nothing. `cut_may_lose`: a
// cut of the list's end (the marks, a failed write's part) may take what a
// rival of ours appended in its instant, the line end it added included.
// `foreign_marks`: another program's lines each end in Ctrl-Z, which stays
// after its line end or was cut by a run of ours.
ListLines split_list(std::string_view list, std::string_view old, bool end_seen, bool several_runs = false,
                     bool cut_then_stopped = false, bool cut_may_lose = false, bool foreign_marks = false);

// Whether `line` is the first line of a rival's group file.
bool is_rival_first_line(std::string_view line);

// A run of ours that waited out the end lock's bound while its holder
// stalled before its first write adds a second line end: an empty entry the
// run under test's lines then hold. Drops the fewest of `maybe_late` that
// make `ours` the first lines of `model` and says how many, or leaves `ours`
// as it is and says 0.
int drop_late_line_ends(std::vector<std::string>& ours, const std::vector<std::size_t>& maybe_late,
                        const std::vector<std::string>& model);

// Whether `lines` are the first lines of `model`.
bool is_prefix(const std::vector<std::string>& lines, const std::vector<std::string>& model);

// How many lines `lines` lacks where it is the first lines of `model` but
// for one run of missing lines (within, or all that follow); 0 where it is
// not.
std::size_t lost_in_one_gap(const std::vector<std::string>& lines, const std::vector<std::string>& model);

// Bytes shown escaped and, past a length, cut in the middle.
std::string shown(std::string_view bytes, std::size_t most = 160);

}  // namespace chaos
