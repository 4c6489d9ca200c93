// The checks themselves: a checker that takes an allowed outcome for a fault
// fails the suite by chance, one that takes a fault for an allowed outcome
// hides it. Tables only: no process is started.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "list_lines.h"
#include "shim_log.h"
#include "verdict.h"

namespace chaos {
namespace {

using namespace shim_log;

// One row of the list-split table: list is the whole list as seen after the runs, old the bytes it
// held before them, model the lines the run under test should add, and ours the lines the split
// must leave to that run. Rows fill the fields in declaration order, so a row that sets end_seen,
// stopped or cut_may_lose must give every field before it; the row ending {..., 0, true, true}
// sets end_seen and stopped and leaves cut_may_lose false.
struct SplitCase {
  std::string name, list, old;
  bool several_runs;
  std::string fault;  // a part of the words, or empty
  // Rows that name a fault leave ours empty, since their attribution is never compared.
  std::vector<std::string> model, ours;
  // How many empty entries the split may take for line ends added late and drop from ours; rows
  // give 1 only where an empty entry stands just before a first line, ours or a rival's.
  int late_line_ends;
  // False stands for a run where the list's end could not be watched: then a Ctrl-Z left before
  // our lines passes, one taken off is a fault, and a missing line end after "old" passes too.
  bool end_seen = true;
  // A run of ours was stopped or failed.
  bool stopped = false;
  // Whether a cut by a stopped or failed run may have taken bytes a rival appended in that
  // instant; with list "old#1:1\r\na\r\n" the row passes with it set and must name "no line end
  // added" without it.
  bool cut_may_lose = false;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ChaosChecks : public testing::TestWithParam<SplitCase> {};

// A row without a fault must split cleanly, lose exactly late_line_ends empty entries to
// drop_late_line_ends and leave ours as the row gives it; a row with a fault only has to find its
// words within the split's fault text.
TEST_P(ChaosChecks, ListSplitAcceptsAllowedOutcomesAndNamesFaults) {
  const SplitCase& c = GetParam();
  ListLines split = split_list(c.list, c.old, c.end_seen, c.several_runs, c.stopped, c.cut_may_lose);
  if (c.fault.empty()) {
    EXPECT_EQ(split.fault, "");
  } else {
    EXPECT_NE(split.fault.find(c.fault), std::string::npos) << split.fault;
    // Once a fault is named, the attribution is not compared.
    return;
  }
  // A reference into the split, so the comparison that follows reads the same vector
  // drop_late_line_ends was given.
  auto& ours = split.by_writer[kMainRun];
  EXPECT_EQ(drop_late_line_ends(ours, split.maybe_late, c.model), c.late_line_ends);
  EXPECT_EQ(ours, c.ours);
}

// The single line the group file yields in these tables, used as model and, where nothing is
// faulted, as ours.
const std::vector<std::string> kA = {"a"};

// An unended "old", several runs, one of them stopped or failed.
SplitCase after_a_cut(std::string name, std::string list, std::string fault, std::vector<std::string> ours,
                      bool cut_may_lose) {
  // Positional fill up to late_line_ends: "old" has no line end, several runs are in play, the
  // model is kA and no empty entry is excused.
  SplitCase c{std::move(name), std::move(list), "old", true, std::move(fault), kA, std::move(ours), 0};
  c.stopped = true;
  // Besides list and fault, this flag is all the four after_a_cut rows vary.
  c.cut_may_lose = cut_may_lose;
  return c;
}

// The rows come in groups: line ends added or missing after an unended "old"; cuts by a stopped
// run that took a rival's bytes; empty entries excused as late line ends or owned by our run;
// Ctrl-Z runs at the old end taken off whole, in part or not at all; and rows where the end was
// not seen. For example, old "old" with list "old\r\na\r\n" passes with ours {"a"}, while
// "olda\r\n" must name "no line end added". A rival's lines read #rival:index, another program's
// begin with @.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChaosChecks,
    testing::Values(
        SplitCase{"LinesAfterAnEndedList", "old\r\na\r\n", "old\r\n", false, "", kA, kA, 0},
        SplitCase{"LineEndAdded", "old\r\na\r\n", "old", false, "", kA, kA, 0},
        SplitCase{"LineEndMissing", "olda\r\n", "old", false, "no line end added", kA, {}, 0},
        // A failed write's part taken back, with a rival's line end and first
        // line that a rival gone on alone appended in that instant.
        after_a_cut("RivalsLineEndLostToACut", "old#1:1\r\na\r\n", "", kA, true),
        after_a_cut("RivalsLineEndMissingWithoutACut", "old#1:1\r\na\r\n", "no line end added", {}, false),
        after_a_cut("RivalsFirstLineWithoutItsLineEnd", "old#1:0\r\na\r\n", "no line end added", {}, true),
        after_a_cut("OurLineWithoutItsLineEndDespiteACut", "olda\r\n", "no line end added", {}, true),
        SplitCase{"AnotherProgramsLineBeforeOurLineEnd", "old@f:0\r\n\r\na\r\n", "old", false, "", kA, kA, 0},
        SplitCase{"LateLineEndBeforeARivalsFirstLine", "old\r\n#2:0\r\n\r\n#1:0\r\na\r\n", "old", true, "", kA, kA, 1},
        SplitCase{"LateLineEndBeforeOurFirstLine", "old\r\n#1:0\r\n\r\na\r\n", "old", true, "", kA, kA, 1},
        SplitCase{"OurEmptyFirstLineBeforeARival", "\r\r\n\r\n#1:0\r\n", "\r", true, "", {""}, {""}, 0},
        SplitCase{"OurEmptyLineBeforeARival", "\r\r\na\r\n\r\n#1:0\r\n", "\r", true, "", {"a", ""}, {"a", ""}, 0},
        SplitCase{"EmptyEntryWithOneRunIsOurs", "old\r\n#2:0\r\n\r\n#1:0\r\n", "old", false, "", kA, {""}, 0},
        SplitCase{"EmptyEntryElsewhereIsOurs", "old\r\na\r\n#2:0\r\n\r\n#2:1\r\n", "old", true, "", kA, {"a", ""}, 0},
        SplitCase{"LineEndAfterAnotherProgramsStalledWrite", "old\r\n@" + std::string(5000, 'L') + "\r\n\r\na\r\n",
                  "old\r\n", false, "", kA, kA, 1},
        SplitCase{"OurEmptyLineAfterAnotherProgramsLine",
                  "old\r\n@f:0\r\n\r\na\r\n",
                  "old\r\n",
                  false,
                  "",
                  {"", "a"},
                  {"", "a"},
                  0},
        SplitCase{"PartEndingInCrEndedByARival", "old\r\nab\r\r\n#1:0\r\n", "old\r\n", true, "", {"abc"}, {}, 0},
        SplitCase{"TornLineAtTheEnd", "old\r\na\r\nb", "old\r\n", false, "a torn line at the end", kA, {}, 0},
        SplitCase{"CtrlZTakenOff", "old\r\na\r\n", "old\x1a", false, "", kA, kA, 0},
        SplitCase{"CtrlZLeftBeforeOurLines", "old\x1a\r\na\r\n", "old\x1a", false, "Ctrl-Z was left", kA, {}, 0},
        SplitCase{"OldBytesChanged", "olD\r\na\r\n", "old\r\n", false, "the old bytes changed", kA, {}, 0},
        SplitCase{"CtrlZRunTakenOff", "old\r\na\r\n", "old\x1a\x1a\x1a", false, "", kA, kA, 0},
        SplitCase{"CtrlZRunPartlyTakenOff", "old\x1a\r\na\r\n", "old\x1a\x1a", false, "only part", kA, {}, 0},
        SplitCase{
            "CtrlZRunLeftBeforeOurLines", "old\x1a\x1a\r\na\r\n", "old\x1a\x1a", false, "Ctrl-Z was left", kA, {}, 0},
        SplitCase{"CtrlZBeforeTheEndStays", "old\x1az\r\na\r\n", "old\x1az", false, "", kA, kA, 0},
        SplitCase{"CtrlZBeforeTheEndTakenOff", "oldz\r\na\r\n", "old\x1az", false, "the old bytes changed", kA, {}, 0},
        SplitCase{"CtrlZTakenOffByAStoppedRun", "old", "old\x1a", false, "", kA, {}, 0, true, true},
        SplitCase{"CtrlZTakenOffWithNothingAfter", "old", "old\x1a", false, "no line of ours", kA, {}, 0},
        SplitCase{"CtrlZTakenOffBeforeAnotherProgramsLineOnly",
                  "old@f:0\r\n",
                  "old\x1a",
                  false,
                  "no line of ours",
                  kA,
                  {},
                  0},
        SplitCase{"CtrlZTakenOffBeforeARivalsLines", "old\r\n#1:0\r\n", "old\x1a", true, "", kA, {}, 0},
        SplitCase{"CtrlZStaysWhereTheEndCannotBeSeen",
                  "old\x1a"
                  "a\r\n",
                  "old\x1a", false, "", kA, kA, 0, false},
        SplitCase{"CtrlZTakenOffWhereTheEndCannotBeSeen",
                  "olda\r\n",
                  "old\x1a",
                  false,
                  "cannot see the end",
                  kA,
                  {},
                  0,
                  false},
        SplitCase{"NoLineEndAddedWhereTheEndCannotBeSeen", "olda\r\n", "old", false, "", kA, kA, 0, false}),
    [](const auto& info) { return info.param.name; });

// Under Wine another program's appends excuse lines lost or torn, never a
// change to the old list or its end, which no append after it can make.
TEST(ChaosChecks, FaultsInTheOldBytesAreToldFromFaultsInTheNewLines) {
  struct Case {
    std::string list, old;
    bool end_seen, in_old_bytes;
  };
  // The first five rows fault the old bytes: a changed byte, a missing line end, Ctrl-Z left whole
  // or in part, a Ctrl-Z taken off where the end was unseen. The last three fault what came after:
  // a torn last line, an entry ended by a bare LF, and a Ctrl-Z taken off before another program's
  // line alone.
  for (const Case& c : std::vector<Case>{{"olD\r\na\r\n", "old\r\n", true, true},
                                         {"olda\r\n", "old", true, true},
                                         {"old\x1a\r\na\r\n", "old\x1a", true, true},
                                         {"old\x1a\r\na\r\n", "old\x1a\x1a", true, true},
                                         {"olda\r\n", "old\x1a", false, true},
                                         {"old\r\na\r\nb", "old\r\n", true, false},
                                         {"old\r\na\r\n\nb\r\n", "old\r\n", true, false},
                                         {"old@f:0\r\n", "old\x1a", true, false}}) {
    // The three-argument call leaves split_list's remaining flags at their defaults.
    const ListLines split = split_list(c.list, c.old, c.end_seen);
    // Every row holds a fault; what is checked is which side of the old bytes the split places it.
    EXPECT_NE(split.fault, "") << shown(c.list);
    EXPECT_EQ(split.in_old_bytes, c.in_old_bytes) << split.fault;
  }
}

// One row of the flush table: log is the shim's record of the main run's file calls, one character
// code per call, and retried marks a run that made an interrupted flush again.
struct FlushCase {
  std::string name, log;
  bool retried;
  std::string fault;  // a part of the words, or empty
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class ChaosFlushChecks : public testing::TestWithParam<FlushCase> {};

// The rows require a working flush after the last write, and, where the list was opened with
// kOpenMayCreate, a working flush of its folder too, even with nothing written. A failed flush is
// covered by a working one after it, in rows marked retried; a log with no write and no create
// needs no flush.
TEST_P(ChaosFlushChecks, StatusZeroStandsOnFlushedDataAndName) {
  const FlushCase& c = GetParam();
  // An empty string is a pass; otherwise the words must hold the row's fault text.
  const std::string why = flush_fault(c.log, c.retried);
  if (c.fault.empty()) {
    EXPECT_EQ(why, "");
  } else {
    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
  }
}

// For example, {kOpen, kWrite, kFlush, kWrite, kClose} fails: the flush came before the second
// write, so that write was never flushed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChaosFlushChecks,
    testing::Values(
        FlushCase{"FlushAfterTheLastWrite", std::string{kOpen, kWrite, kWrite, kFlush, kClose}, false, ""},
        FlushCase{"NothingWrittenNothingFlushed", std::string{kOpen, kClose}, false, ""},
        FlushCase{"NoFlush", std::string{kOpen, kWrite, kWrite, kClose}, false,
                  "without a working flush after the last write"},
        FlushCase{"FlushBeforeTheLastWrite", std::string{kOpen, kWrite, kFlush, kWrite, kClose}, false,
                  "without a working flush after the last write"},
        FlushCase{"FailedFlush", std::string{kOpen, kWrite, kFlushFailed, kClose}, false,
                  "without a working flush after the last write"},
        FlushCase{"InterruptedFlushMadeAgain", std::string{kOpen, kWrite, kFlushFailed, kFlush, kClose}, true, ""},
        FlushCase{"NewListAndItsFolderFlushed", std::string{kOpenMayCreate, kWrite, kFlush, kFolderFlush, kClose},
                  false, ""},
        FlushCase{"NewEmptyListItsFolderFlushed", std::string{kOpenMayCreate, kFolderFlush, kClose}, false, ""},
        FlushCase{"NewListFolderNotFlushed", std::string{kOpenMayCreate, kWrite, kFlush, kClose}, false,
                  "without a working flush of its folder"},
        FlushCase{"NewEmptyListFolderNotFlushed", std::string{kOpenMayCreate, kClose}, false,
                  "without a working flush of its folder"},
        FlushCase{"NewListFolderFlushFailed", std::string{kOpenMayCreate, kWrite, kFlush, kFolderFlushFailed, kClose},
                  false, "without a working flush of its folder"},
        FlushCase{"NewListFolderFlushInterruptedMadeAgain",
                  std::string{kOpenMayCreate, kWrite, kFlush, kFolderFlushFailed, kFolderFlush, kClose}, true, ""}),
    [](const auto& info) { return info.param.name; });

// A message passes when it is one line naming a file and its error, or the one out-of-memory line.
// Two messages, the same message twice, or the runtime's text for an uncaught bad_alloc is a
// fault.
TEST(ChaosChecks, MessagesNameAFileOrTheLackOfMemoryAlone) {
  EXPECT_EQ(message_fault("append-figures: ../figure_list.txt: File too large\n", "\n"), "");
  EXPECT_EQ(message_fault("append-figures: out of memory\n", "\n"), "");
  // A file error followed by an out-of-memory line makes two messages, a fault though each alone
  // passes.
  EXPECT_NE(message_fault("append-figures: group19_figures.txt: No such file or directory\n"
                          "append-figures: out of memory\n",
                          "\n"),
            "");
  EXPECT_NE(message_fault("append-figures: out of memory\nappend-figures: out of memory\n", "\n"), "");
  // The text the C++ runtime prints for an uncaught exception is not a message of the program's
  // own.
  EXPECT_NE(message_fault("terminate called after throwing an instance of 'std::bad_alloc'\n", "\n"), "");
}

// lost_in_one_gap counts model lines missing when the seen lines are the model with lines gone
// from one place; a reordering, two separate gaps, or nothing lost gives 0.
TEST(ChaosChecks, LinesLostToACutAreOneRunOfLines) {
  const std::vector<std::string> model = {"a", "b", "c", "d"};
  // With model a b c d, seen a d lost b and c in one gap: 2.
  EXPECT_EQ(lost_in_one_gap({"a", "d"}, model), 2u);
  // c and d gone at the end also count: 2.
  EXPECT_EQ(lost_in_one_gap({"a", "b"}, model), 2u);
  EXPECT_EQ(lost_in_one_gap({"b", "c", "d"}, model), 1u);
  EXPECT_EQ(lost_in_one_gap({"a", "c", "b"}, model), 0u) << "reordered";
  // Only b counts; d's loss is taken as the run ending early, not as part of the gap.
  EXPECT_EQ(lost_in_one_gap({"a", "c"}, model), 1u) << "a gap, then a run that ended early";
  EXPECT_EQ(lost_in_one_gap({"a", "c", "e"}, {"a", "b", "c", "d", "e"}), 0u) << "two gaps";
  EXPECT_EQ(lost_in_one_gap(model, model), 0u);
}

// The verdict as a whole, on a plain scenario: the list's old bytes, then
// the run's two lines, with the shim's log of a run that flushed after its
// writes. Each row plants one fault in what was seen, or one outcome that
// only Wine's own file layer makes.
struct JudgeCase {
  // Each row alters the plain scenario and what was seen through change, then gives a part of the
  // expected fault's words, or nothing for a pass.
  std::string name;
  std::function<void(Scenario&, Seen&)> change;
  std::string fault;  // a part of the words, or empty
  // When set, the fault must be among those excused under Wine, and the ordinary faults must stay
  // empty.
  bool wine_fault = false;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class ChaosVerdict : public testing::TestWithParam<JudgeCase> {};

TEST_P(ChaosVerdict, NamesWhatBroke) {
  const JudgeCase& c = GetParam();
  Scenario s;
  s.group_bytes = "a\nb\n";
  s.old_text = "old";
  Seen seen;
  // The main run alone: status 0, no signal, nothing on standard error, and a log of open, one
  // write per group line, a flush and close.
  seen.runs = {{kMainRun, {0, 0, "", ""}, std::string{kOpen, kWrite, kWrite, kFlush, kClose}, false}};
  seen.group = s.group_bytes;
  // "old" has no line end, so the run adds CR LF before its first line; each LF line end of the
  // group becomes CR LF.
  seen.list = "old\r\na\r\nb\r\n";
  // The change comes after the plain, passing case is built, so each row differs from it only in
  // what it changes.
  c.change(s, seen);
  const Verdict verdict = judge(s, seen);
  if (c.fault.empty()) {
    // A passing row must leave both lists empty, Wine's included.
    EXPECT_EQ(verdict.faults, std::vector<std::string>{});
    EXPECT_EQ(verdict.wine_faults, std::vector<std::string>{});
    return;
  }
  // Excused under Wine: then nothing else fails the scenario.
  if (c.wine_fault) {
    EXPECT_EQ(verdict.faults, std::vector<std::string>{});
  }
  const std::vector<std::string>& found = c.wine_fault ? verdict.wine_faults : verdict.faults;
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& fault) {
    return fault.find(c.fault) != std::string::npos;
  })) << testing::PrintToString(found);
}

// Under Wine, without the shim, with another program appending lines.
void wine_with_another_program(Scenario& s, Seen& seen) {
  // Without the shim no log is kept, so the run's log is emptied to match.
  seen.native = seen.shim = false;
  seen.runs[0].log.clear();
  // Another program appends its own lines, the case whose lost or torn lines are excused under
  // Wine.
  s.foreign = Foreign::lines;
}

// The program's exact messages, each ending in LF; rows set them as a run's standard error, and
// the verdict must tell one from another.
const std::string kReplaced =
    "append-figures: ../figure_list.txt: another program replaced or removed it during the run, and the lines added "
    "are not all in the file it names now; look at the list before running again: a second run adds every line "
    "again\n";
const std::string kShortened =
    "append-figures: ../figure_list.txt: another program shortened it during the run, so lines added may be lost; "
    "look at the list before running again: a second run adds every line again\n";
const std::string kEndKeptChanging =
    "append-figures: ../figure_list.txt: its end kept changing while the run looked at it, so nothing was added\n";
// Open, one write for each of the group's two lines, a flush after the last write, and close: the
// log of a run that kept the flush promise.
const std::string kFlushedLog{kOpen, kWrite, kWrite, kFlush, kClose};

// The old list ends in three Ctrl-Z; the run under test, or a rival with two
// lines beside it, stalls inside its cut of them.
void stall_in_cut(Scenario& s, Seen& seen) {
  s.end_change = EndChange::stall_in_cut;
  s.old_end = OldEnd::ctrl_z_run;
  s.ctrl_z_marks = 3;
  s.cut_stall_ms = 1000;
  s.rivals = 1;
  s.rival_lines = {2};
  // Rival 1 succeeds with its own flushed log; its two lines read #1:0 and #1:1 in the list.
  seen.runs.push_back({1, {0, 0, "", ""}, kFlushedLog, false});
  // Every line of both runs, interleaved, after "old" and the CR LF that replaced the three marks.
  seen.list = "old\r\na\r\n#1:0\r\nb\r\n#1:1\r\n";
}

// The old list ends in three Ctrl-Z, and loses one while the run counts them.
void shrink_in_count(Scenario& s, Seen& seen) {
  s.end_change = EndChange::shrink_in_count;
  s.old_end = OldEnd::ctrl_z_run;
  s.ctrl_z_marks = 3;
  s.shrink_count = 1;
  // Status 1 with the message that the end kept changing, and a log with no write: the run added
  // nothing.
  seen.runs[0].result = {1, 0, "", kEndKeptChanging};
  seen.runs[0].log = std::string{kOpen, kClose};
  // One of the three marks gone, the other two left as they were.
  seen.list = "old\x1a\x1a";
}

// Another program saves the list as a copy after the run's first write: the
// run's second line goes to the file the list was.
void replaced(Scenario& s, Seen& seen) {
  s.end_change = EndChange::replaced;
  // The change comes after the run's first write.
  s.change_write = 1;
  seen.runs[0].result = {1, 0, "", kReplaced};
  // kept is the file the list was, which the run went on writing: it holds both lines.
  seen.kept = "old\r\na\r\nb\r\n";
  // The copy saved under the list's name holds only the first line.
  seen.list = "old\r\na\r\n";
}

// Another program truncates the list after the run's first write.
void truncated(Scenario& s, Seen& seen) {
  s.end_change = EndChange::truncated;
  s.change_write = 1;
  seen.runs[0].result = {1, 0, "", kShortened};
  // The truncation removed "old" and the first line; the second landed after it.
  seen.list = "b\r\n";
}

// The list renamed while the run appended.
void moved(Scenario& s, Seen& seen) {
  s.move = Move::renamed;
  seen.runs[0].result = {1, 0, "", kReplaced};
  // The renamed file holds every line, and nothing is left under the list's name.
  seen.kept = "old\r\na\r\nb\r\n";
  seen.list = "";
}

INSTANTIATE_TEST_SUITE_P(
    EndChanges, ChaosVerdict,
    testing::Values(JudgeCase{"StallInCutEveryLineKept", stall_in_cut, ""},
                    JudgeCase{"StallInCutTheStalledRunsLineLost",
                              [](Scenario& s, Seen& seen) {
                                stall_in_cut(s, seen);
                                // The rival's two lines are there, but our "b" is gone.
                                seen.list = "old\r\na\r\n#1:0\r\n#1:1\r\n";
                              },
                              "status 0 with 1 of its 2 lines"},
                    // Elsewhere a cut may take a rival's lines appended in its instant.
                    JudgeCase{"StallInCutARivalsLineLost",
                              [](Scenario& s, Seen& seen) {
                                stall_in_cut(s, seen);
                                // Rival 1's first line is lost instead, though its status is 0.
                                seen.list = "old\r\na\r\n#1:1\r\nb\r\n";
                              },
                              "status 0 with 1 of its 2 lines"},
                    JudgeCase{"StallInCutMarksLeftBeforeTheLines",
                              [](Scenario& s, Seen& seen) {
                                stall_in_cut(s, seen);
                                // All three marks left in place before the new lines.
                                seen.list = "old\x1a\x1a\x1a\r\na\r\n#1:0\r\nb\r\n#1:1\r\n";
                              },
                              "Ctrl-Z was left"},
                    JudgeCase{"StallInCutPartOfTheMarksLeft",
                              [](Scenario& s, Seen& seen) {
                                stall_in_cut(s, seen);
                                // One of the three marks left before the new lines.
                                seen.list = "old\x1a\r\na\r\n#1:0\r\nb\r\n#1:1\r\n";
                              },
                              "only part"},
                    // Elsewhere taken for a line end added late by a run that waited out
                    // the end lock's bound.
                    JudgeCase{"StallInCutEmptyEntry",
                              [](Scenario& s, Seen& seen) {
                                stall_in_cut(s, seen);
                                // An empty entry after our first line is not excused in a scenario
                                // with a stalled cut.
                                seen.list = "old\r\na\r\n\r\n#1:0\r\nb\r\n#1:1\r\n";
                              },
                              "not the first lines"},
                    JudgeCase{"StallInCutAWaitingRunGaveUp",
                              [](Scenario& s, Seen& seen) {
                                stall_in_cut(s, seen);
                                // Every line of ours is there and none of the rival's, and the
                                // rival says another program held the end too long; the verdict
                                // must name its status 1 as a failure where nothing failed.
                                seen.list = "old\r\na\r\nb\r\n";
                                seen.runs[1].result = {
                                    1, 0, "",
                                    "append-figures: ../figure_list.txt: another program held its end too long; "
                                    "the remaining lines were not added\n"};
                              },
                              "status 1 where nothing failed"},
                    JudgeCase{"ShrinkInCountNothingAdded", shrink_in_count, ""},
                    JudgeCase{"ShrinkInCountMarksCutAfterAll",
                              [](Scenario& s, Seen& seen) {
                                shrink_in_count(s, seen);
                                // The run succeeded after all: it cut the two remaining marks and
                                // added both lines, which is allowed.
                                seen.runs[0].result = {0, 0, "", ""};
                                seen.runs[0].log = kFlushedLog;
                                seen.list = "old\r\na\r\nb\r\n";
                              },
                              ""},
                    JudgeCase{"ShrinkInCountLinesBehindAMark",
                              [](Scenario& s, Seen& seen) {
                                shrink_in_count(s, seen);
                                seen.runs[0].result = {0, 0, "", ""};
                                seen.runs[0].log = kFlushedLog;
                                // Success reported, but the two remaining marks stayed before the
                                // lines.
                                seen.list = "old\x1a\x1a\r\na\r\nb\r\n";
                              },
                              "Ctrl-Z was left"},
                    JudgeCase{"ShrinkInCountLinesThoughNothingAdded",
                              [](Scenario& s, Seen& seen) {
                                shrink_in_count(s, seen);
                                // Status 1 with the message that nothing was added, yet both lines
                                // are in the list.
                                seen.runs[0].log = kFlushedLog;
                                seen.list = "old\r\na\r\nb\r\n";
                              },
                              "saying nothing was added"},
                    JudgeCase{"ShrinkInCountAnotherMessage",
                              [](Scenario& s, Seen& seen) {
                                shrink_in_count(s, seen);
                                // Another message than the one for an end that kept changing; the
                                // match on "not" is loose, and the fault's full words are not
                                // checked.
                                seen.runs[0].result.err = kShortened;
                              },
                              "not"},
                    JudgeCase{"ReplacedSaysSo", replaced, ""},
                    JudgeCase{"ReplacedStatusZero",
                              [](Scenario& s, Seen& seen) {
                                replaced(s, seen);
                                // The replace reported as success.
                                seen.runs[0].result = {0, 0, "", ""};
                              },
                              "status 0 though another program replaced the list"},
                    JudgeCase{"ReplacedTheOtherMessage",
                              [](Scenario& s, Seen& seen) {
                                replaced(s, seen);
                                // The shortened message where the list was replaced.
                                seen.runs[0].result.err = kShortened;
                              },
                              "not"},
                    JudgeCase{"ReplacedALineInNeitherFile",
                              [](Scenario& s, Seen& seen) {
                                replaced(s, seen);
                                // The second line is in neither the kept file nor the copy.
                                seen.kept = "old\r\na\r\n";
                              },
                              "1 of its 2 lines in neither"},
                    JudgeCase{"ReplacedALineAppendedTwice",
                              [](Scenario& s, Seen& seen) {
                                replaced(s, seen);
                                // The first line appears twice in the kept file.
                                seen.kept = "old\r\na\r\na\r\nb\r\n";
                              },
                              "twice"},
                    JudgeCase{"TruncatedSaysSo", truncated, ""},
                    JudgeCase{"TruncatedTheOtherMessage",
                              [](Scenario& s, Seen& seen) {
                                truncated(s, seen);
                                // The replaced message where the list was truncated.
                                seen.runs[0].result.err = kReplaced;
                              },
                              "not"},
                    JudgeCase{"TruncatedStatusZero",
                              [](Scenario& s, Seen& seen) {
                                truncated(s, seen);
                                // Status 0 though the truncation may have lost lines.
                                seen.runs[0].result = {0, 0, "", ""};
                              },
                              "status 0 though another program truncated"},
                    JudgeCase{"TruncatedALineLostAfterTheCut",
                              [](Scenario& s, Seen& seen) {
                                truncated(s, seen);
                                // The first line stayed, but the second, written after it, is
                                // gone.
                                seen.list = "a\r\n";
                              },
                              "lost after the first that stayed"},
                    JudgeCase{"TruncatedEmptyEntry",
                              [](Scenario& s, Seen& seen) {
                                truncated(s, seen);
                                // An empty entry at the front that neither the run nor the old
                                // list made.
                                seen.list = "\r\nb\r\n";
                              },
                              "a line no run wrote"},
                    JudgeCase{"MovedSaysSo", moved, ""},
                    // With standard error closed, nothing can say so.
                    JudgeCase{"MovedWithStandardErrorClosed",
                              [](Scenario& s, Seen& seen) {
                                moved(s, seen);
                                // Standard input, output and error are closed, so the run has no
                                // way to say why it failed, and status 1 alone passes.
                                s.closed_fds = {0, 1, 2};
                                seen.runs[0].result = {1, 0, "", ""};
                              },
                              ""},
                    JudgeCase{"MovedAfterTheLastLook",
                              [](Scenario& s, Seen& seen) {
                                moved(s, seen);
                                // Status 0 after a rename passes: the rename came after the run's
                                // last look at the list.
                                seen.runs[0].result = {0, 0, "", ""};
                              },
                              ""},
                    JudgeCase{"MovedAnotherMessage",
                              [](Scenario& s, Seen& seen) {
                                moved(s, seen);
                                // The shortened message after a move.
                                seen.runs[0].result.err = kShortened;
                              },
                              "not"}),
    [](const auto& info) { return info.param.name; });

// The list written again in place after the run's first write.
void rewritten(Scenario& s, Seen&) {
  s.end_change = EndChange::rewritten;
  // seen stays as in the plain case, so every line is there after the rewrite.
  s.change_write = 1;
}

// The list's folder renamed after the run's first write.
void folder_moved(Scenario& s, Seen&) {
  s.end_change = EndChange::folder_moved;
  // seen stays as in the plain case: every line kept, status 0 expected.
  s.change_write = 1;
}

// A rival beside the run under test and another program appending lines
// that end in Ctrl-Z: the rival's first line cut one mark, another stays
// where our second line followed it.
void foreign_ctrl_z(Scenario& s, Seen& seen) {
  s.foreign = Foreign::ctrl_z_lines;
  s.rivals = 1;
  s.rival_lines = {2};
  // Rival 1 succeeds with two lines.
  seen.runs.push_back({1, {0, 0, "", ""}, kFlushedLog, false});
  // The other program's lines read @z:index, each followed by a Ctrl-Z: @z:0's mark is gone before
  // #1:0, @z:1's mark stays just before our "b", and @z:2's closes the list.
  seen.list =
      "old\r\na\r\n@z:0\r\n#1:0\r\n@z:1\r\n\x1a"
      "b\r\n#1:1\r\n@z:2\r\n\x1a";
}

// Text ending in LF, then marks up to a whole number of pages; two rivals.
void marks_on_whole_pages(Scenario& s, Seen& seen, const std::string& lines) {
  s.end_change = EndChange::marks_on_whole_pages;
  s.old_end = OldEnd::ctrl_z_run;
  s.old_text = "old\r\n";
  s.ctrl_z_marks = 5000;
  s.whole_pages = true;
  s.rivals = 2;
  s.rival_lines = {1, 2};
  for (int rival = 1; rival <= 2; ++rival) seen.runs.push_back({rival, {0, 0, "", ""}, kFlushedLog, false});
  // The old list as the scenario builds it, so the seen list starts from the same bytes.
  const std::string old = old_list_bytes(s);
  // Drops the last ctrl_z_marks bytes and appends the row's lines straight after the text's LF,
  // with no line end added.
  seen.list = old.substr(0, old.size() - s.ctrl_z_marks) + lines;
}

// Our a and b, rival 1's one line and rival 2's two, as a passing run leaves them.
const std::string kPagesLines = "a\r\n#1:0\r\n#2:0\r\nb\r\n#2:1\r\n";

INSTANTIATE_TEST_SUITE_P(
    SavesMovesAndMarks, ChaosVerdict,
    testing::Values(
        JudgeCase{"ReplacedAfterTheLastWriteSucceeds",
                  [](Scenario& s, Seen& seen) {
                    replaced(s, seen);
                    // Replaced after the second and last write, so the copy under the list's name
                    // holds every line.
                    s.change_write = 2;
                    seen.runs[0].result = {0, 0, "", ""};
                    // The list equals the kept file: nothing was lost.
                    seen.list = *seen.kept;
                  },
                  ""},
        JudgeCase{"ReplacedAfterTheLastWriteFails",
                  [](Scenario& s, Seen& seen) {
                    replaced(s, seen);
                    s.change_write = 2;
                    // The list holds every line, but the run still reports the replace with status
                    // 1, which is a fault.
                    seen.list = *seen.kept;
                  },
                  "holds every line"},
        JudgeCase{"RewrittenEveryLineKept", rewritten, ""},
        JudgeCase{"RewrittenFailsThoughEveryLineIsThere",
                  [](Scenario& s, Seen& seen) {
                    rewritten(s, seen);
                    // Status 1 with the shortened message, though the rewritten list holds every
                    // line.
                    seen.runs[0].result = {1, 0, "", kShortened};
                  },
                  "holds every line"},
        JudgeCase{"RewrittenALineLost",
                  [](Scenario& s, Seen& seen) {
                    rewritten(s, seen);
                    // The second line lost while the status stays 0.
                    seen.list = "old\r\na\r\n";
                  },
                  "1 of its 2 lines in neither"},
        JudgeCase{"RewrittenTheOtherMessage",
                  [](Scenario& s, Seen& seen) {
                    rewritten(s, seen);
                    seen.list = "old\r\na\r\n";
                    // The line lost and reported with the replaced message instead.
                    seen.runs[0].result = {1, 0, "", kReplaced};
                  },
                  "not"},
        JudgeCase{"RewrittenOldBytesChanged",
                  [](Scenario& s, Seen& seen) {
                    rewritten(s, seen);
                    // A byte of the old list changed by the rewrite.
                    seen.list = "olD\r\na\r\nb\r\n";
                  },
                  "the old bytes changed"},
        JudgeCase{"FolderMovedEveryLineKept", folder_moved, ""},
        JudgeCase{"FolderMovedFails",
                  [](Scenario& s, Seen& seen) {
                    folder_moved(s, seen);
                    // The folder move reported as a replace with status 1, though nothing failed.
                    seen.runs[0].result = {1, 0, "", kReplaced};
                  },
                  "status 1 where nothing failed"},
        JudgeCase{"FolderMovedALineLost",
                  [](Scenario& s, Seen& seen) {
                    folder_moved(s, seen);
                    // The second line lost while the status stays 0.
                    seen.list = "old\r\na\r\n";
                  },
                  "status 0 with 1 of its 2 lines"},
        JudgeCase{"ForeignCtrlZLinesBetweenOurs", foreign_ctrl_z, ""},
        // Appended between a cut's look at the size and the cut: lost with the mark.
        JudgeCase{"ForeignCtrlZLineLostInACut",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    // @z:1 is gone, and @z:2 with its mark now stands before our "b".
                    seen.list =
                        "old\r\na\r\n@z:0\r\n#1:0\r\n@z:2\r\n\x1a"
                        "b\r\n#1:1\r\n";
                  },
                  ""},
        // A rival that took that program's write in progress for an unended
        // entry: its line end after that program's mark is an empty entry.
        JudgeCase{"ForeignCtrlZLineEndAddedAfterTheMark",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    // A CR LF after @z:0's mark, taken as a rival's line end added after it.
                    seen.list =
                        "old\r\na\r\n@z:0\r\n\x1a\r\n#1:0\r\n@z:1\r\n\x1a"
                        "b\r\n#1:1\r\n@z:2\r\n\x1a";
                  },
                  "its lines are not the first lines"},
        JudgeCase{"ForeignCtrlZOurLineLostWithIt",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    // Our "b" is gone along with a mark, and the run under test is the one named.
                    seen.list = "old\r\na\r\n@z:0\r\n#1:0\r\n@z:1\r\n#1:1\r\n@z:2\r\n\x1a";
                  },
                  "the run under test: status 0 with 1 of its 2 lines"},
        // Elsewhere, after an old list's marks, taken for a cut's instant.
        JudgeCase{"ForeignCtrlZARivalsLineLostWithIt",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    s.old_end = OldEnd::ctrl_z_run;
                    s.ctrl_z_marks = 3;
                    // The old list ends in three marks, and rival 1's second line is gone.
                    seen.list =
                        "old\r\na\r\n@z:0\r\n#1:0\r\n@z:1\r\n\x1a"
                        "b\r\n@z:2\r\n\x1a";
                  },
                  "rival 1: status 0 with 1 of its 2 lines"},
        JudgeCase{"ForeignCtrlZLinesKeptTheEndMoving",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    seen.runs[0].result = {1, 0, "", kEndKeptChanging};
                    // Our run reports that the end kept changing, and the list holds none of our
                    // lines, which passes.
                    seen.list = "old\r\n@z:0\r\n#1:0\r\n@z:1\r\n\x1a#1:1\r\n@z:2\r\n\x1a";
                  },
                  ""},
        JudgeCase{"UnderWineForeignCtrlZLinesKeptTheEndMovingForARival",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    // Under Wine without the shim, so no run has a log.
                    seen.native = seen.shim = false;
                    for (auto& run : seen.runs) run.log.clear();
                    // Rival 1's message with CR LF as its line end, accepted under Wine; the list
                    // holds none of rival 1's lines.
                    seen.runs[1].result = {1, 0, "", kEndKeptChanging.substr(0, kEndKeptChanging.size() - 1) + "\r\n"};
                    seen.list =
                        "old\r\na\r\n@z:0\r\n@z:1\r\n\x1a"
                        "b\r\n@z:2\r\n\x1a";
                  },
                  ""},
        // Its message went into a pipe nobody reads: the status says it.
        JudgeCase{"ForeignCtrlZLinesKeptTheEndMovingUnsaidWithStandardErrorGone",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    s.streams = Streams::stderr_unread;
                    seen.runs[0].result = {1, 0, "", ""};
                    // With standard error unread, status 1 with no words and nothing of ours added
                    // passes.
                    seen.list = "old\r\n@z:0\r\n#1:0\r\n@z:1\r\n\x1a#1:1\r\n@z:2\r\n\x1a";
                  },
                  ""},
        JudgeCase{"ForeignCtrlZLinesKeptTheEndMovingUnsaidYetLinesAdded",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    s.streams = Streams::stderr_unread;
                    // The same silence, but the list from foreign_ctrl_z keeps both our lines.
                    seen.runs[0].result = {1, 0, "", ""};
                  },
                  "saying nothing was added"},
        JudgeCase{"ForeignCtrlZLinesKeptTheEndMovingYetLinesAdded",
                  [](Scenario& s, Seen& seen) {
                    foreign_ctrl_z(s, seen);
                    // The message says nothing was added, yet the list holds our lines.
                    seen.runs[0].result = {1, 0, "", kEndKeptChanging};
                  },
                  "saying nothing was added"},
        JudgeCase{"MarksOnWholePagesEveryLineOnce",
                  [](Scenario& s, Seen& seen) { marks_on_whole_pages(s, seen, kPagesLines); }, ""},
        JudgeCase{"MarksOnWholePagesLineEndAddedAfterTheCut",
                  [](Scenario& s, Seen& seen) { marks_on_whole_pages(s, seen, "\r\n" + kPagesLines); },
                  "not the first lines"},
        // Elsewhere taken for a line end added late by a run that waited out
        // the end lock's bound.
        JudgeCase{
            "MarksOnWholePagesEmptyEntryBeforeARival",
            [](Scenario& s, Seen& seen) { marks_on_whole_pages(s, seen, "a\r\n\r\n#1:0\r\n#2:0\r\nb\r\n#2:1\r\n"); },
            "not the first lines"},
        JudgeCase{"MarksOnWholePagesARivalsLineLost",
                  [](Scenario& s, Seen& seen) { marks_on_whole_pages(s, seen, "a\r\n#1:0\r\n#2:0\r\nb\r\n"); },
                  "rival 2: status 0 with 1 of its 2 lines"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Cases, ChaosVerdict,
    testing::Values(
        JudgeCase{"EveryPromiseKept", [](Scenario&, Seen&) {}, ""},
        JudgeCase{"ALineMissing", [](Scenario&, Seen& seen) { seen.list = "old\r\na\r\n"; },
                  "status 0 with 1 of its 2 lines"},
        JudgeCase{"LinesOutOfOrder", [](Scenario&, Seen& seen) { seen.list = "old\r\nb\r\na\r\n"; },
                  "not the first lines"},
        JudgeCase{"ATornLine", [](Scenario&, Seen& seen) { seen.list = "old\r\na\r\nb"; }, "a torn line at the end"},
        JudgeCase{"OldBytesChanged", [](Scenario&, Seen& seen) { seen.list = "olD\r\na\r\nb\r\n"; },
                  "the old bytes changed"},
        JudgeCase{"GroupFileChanged", [](Scenario&, Seen& seen) { seen.group = "a\n"; }, "the group file changed"},
        JudgeCase{"NoFlushAfterTheLastWrite",
                  [](Scenario&, Seen& seen) {
                    // Two writes, then close, with no flush after them.
                    seen.runs[0].log = std::string{kOpen, kWrite, kWrite, kClose};
                  },
                  "without a working flush"},
        JudgeCase{"StatusOneWhereNothingFailed",
                  [](Scenario&, Seen& seen) {
                    // An I/O error message and status 1, while the list holds every line.
                    seen.runs[0].result = {1, 0, "", "append-figures: ../figure_list.txt: Input/output error\n"};
                  },
                  "status 1 where nothing failed"},
        JudgeCase{"EndedByASignalNobodySent",
                  [](Scenario&, Seen& seen) {
                    // Ended by SIGTERM, status -1, though the scenario sent no signal.
                    seen.runs[0].result = {-1, SIGTERM, "", ""};
                  },
                  "which nobody sent"},
        JudgeCase{"AHang", [](Scenario&, Seen& seen) { seen.runs[0].hung = true; }, "a hang"},
        JudgeCase{"UnderWineALineLostBesideAnotherProgram",
                  [](Scenario& s, Seen& seen) {
                    wine_with_another_program(s, seen);
                    // Our "b" lost beside another program's line under Wine: excused, and reported
                    // among Wine's faults only.
                    seen.list = "old\r\na\r\n@f:0\r\n";
                  },
                  "status 0 with 1 of its 2 lines", true},
        JudgeCase{"UnderWineOldBytesChangedBesideAnotherProgram",
                  [](Scenario& s, Seen& seen) {
                    wine_with_another_program(s, seen);
                    // A changed old byte is not excused under Wine, since no append can make it:
                    // it stays among the ordinary faults.
                    seen.list = "olD\r\na\r\nb\r\n@f:0\r\n";
                  },
                  "the old bytes changed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace chaos
