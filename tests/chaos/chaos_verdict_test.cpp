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

struct SplitCase {
  std::string name, list, old;
  bool several_runs;
  std::string fault;  // a part of the words, or empty
  std::vector<std::string> model, ours;
  int late_line_ends;
  bool end_seen = true;
  // A run of ours was stopped or failed.
  bool stopped = false;
  bool cut_may_lose = false;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ChaosChecks : public testing::TestWithParam<SplitCase> {};

TEST_P(ChaosChecks, ListSplitAcceptsAllowedOutcomesAndNamesFaults) {
  const SplitCase& c = GetParam();
  ListLines split = split_list(c.list, c.old, c.end_seen, c.several_runs, c.stopped, c.cut_may_lose);
  if (c.fault.empty()) {
    EXPECT_EQ(split.fault, "");
  } else {
    EXPECT_NE(split.fault.find(c.fault), std::string::npos) << split.fault;
    return;
  }
  auto& ours = split.by_writer[kMainRun];
  EXPECT_EQ(drop_late_line_ends(ours, split.maybe_late, c.model), c.late_line_ends);
  EXPECT_EQ(ours, c.ours);
}

const std::vector<std::string> kA = {"a"};

// An unended "old", several runs, one of them stopped or failed.
SplitCase after_a_cut(std::string name, std::string list, std::string fault, std::vector<std::string> ours,
                      bool cut_may_lose) {
  SplitCase c{std::move(name), std::move(list), "old", true, std::move(fault), kA, std::move(ours), 0};
  c.stopped = true;
  c.cut_may_lose = cut_may_lose;
  return c;
}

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
  for (const Case& c : std::vector<Case>{{"olD\r\na\r\n", "old\r\n", true, true},
                                         {"olda\r\n", "old", true, true},
                                         {"old\x1a\r\na\r\n", "old\x1a", true, true},
                                         {"old\x1a\r\na\r\n", "old\x1a\x1a", true, true},
                                         {"olda\r\n", "old\x1a", false, true},
                                         {"old\r\na\r\nb", "old\r\n", true, false},
                                         {"old\r\na\r\n\nb\r\n", "old\r\n", true, false},
                                         {"old@f:0\r\n", "old\x1a", true, false}}) {
    const ListLines split = split_list(c.list, c.old, c.end_seen);
    EXPECT_NE(split.fault, "") << shown(c.list);
    EXPECT_EQ(split.in_old_bytes, c.in_old_bytes) << split.fault;
  }
}

struct FlushCase {
  std::string name, log;
  bool retried;
  std::string fault;  // a part of the words, or empty
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class ChaosFlushChecks : public testing::TestWithParam<FlushCase> {};

TEST_P(ChaosFlushChecks, StatusZeroStandsOnFlushedDataAndName) {
  const FlushCase& c = GetParam();
  const std::string why = flush_fault(c.log, c.retried);
  if (c.fault.empty()) {
    EXPECT_EQ(why, "");
  } else {
    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
  }
}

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

TEST(ChaosChecks, MessagesNameAFileOrTheLackOfMemoryAlone) {
  EXPECT_EQ(message_fault("append-figures: ../figure_list.txt: File too large\n", "\n"), "");
  EXPECT_EQ(message_fault("append-figures: out of memory\n", "\n"), "");
  EXPECT_NE(message_fault("append-figures: group19_figures.txt: No such file or directory\n"
                          "append-figures: out of memory\n",
                          "\n"),
            "");
  EXPECT_NE(message_fault("append-figures: out of memory\nappend-figures: out of memory\n", "\n"), "");
  EXPECT_NE(message_fault("terminate called after throwing an instance of 'std::bad_alloc'\n", "\n"), "");
}

TEST(ChaosChecks, LinesLostToACutAreOneRunOfLines) {
  const std::vector<std::string> model = {"a", "b", "c", "d"};
  EXPECT_EQ(lost_in_one_gap({"a", "d"}, model), 2u);
  EXPECT_EQ(lost_in_one_gap({"a", "b"}, model), 2u);
  EXPECT_EQ(lost_in_one_gap({"b", "c", "d"}, model), 1u);
  EXPECT_EQ(lost_in_one_gap({"a", "c", "b"}, model), 0u) << "reordered";
  EXPECT_EQ(lost_in_one_gap({"a", "c"}, model), 1u) << "a gap, then a run that ended early";
  EXPECT_EQ(lost_in_one_gap({"a", "c", "e"}, {"a", "b", "c", "d", "e"}), 0u) << "two gaps";
  EXPECT_EQ(lost_in_one_gap(model, model), 0u);
}

// The verdict as a whole, on a plain scenario: the list's old bytes, then
// the run's two lines, with the shim's log of a run that flushed after its
// writes. Each row plants one fault in what was seen, or one outcome that
// only Wine's own file layer makes.
struct JudgeCase {
  std::string name;
  std::function<void(Scenario&, Seen&)> change;
  std::string fault;  // a part of the words, or empty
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
  seen.runs = {{kMainRun, {0, 0, "", ""}, std::string{kOpen, kWrite, kWrite, kFlush, kClose}, false}};
  seen.group = s.group_bytes;
  seen.list = "old\r\na\r\nb\r\n";
  c.change(s, seen);
  const Verdict verdict = judge(s, seen);
  if (c.fault.empty()) {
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
  seen.native = seen.shim = false;
  seen.runs[0].log.clear();
  s.foreign = Foreign::lines;
}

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
                    seen.runs[0].log = std::string{kOpen, kWrite, kWrite, kClose};
                  },
                  "without a working flush"},
        JudgeCase{"StatusOneWhereNothingFailed",
                  [](Scenario&, Seen& seen) {
                    seen.runs[0].result = {1, 0, "", "append-figures: ../figure_list.txt: Input/output error\n"};
                  },
                  "status 1 where nothing failed"},
        JudgeCase{"EndedByASignalNobodySent",
                  [](Scenario&, Seen& seen) {
                    seen.runs[0].result = {-1, SIGTERM, "", ""};
                  },
                  "which nobody sent"},
        JudgeCase{"AHang", [](Scenario&, Seen& seen) { seen.runs[0].hung = true; }, "a hang"},
        JudgeCase{"UnderWineALineLostBesideAnotherProgram",
                  [](Scenario& s, Seen& seen) {
                    wine_with_another_program(s, seen);
                    seen.list = "old\r\na\r\n@f:0\r\n";
                  },
                  "status 0 with 1 of its 2 lines", true},
        JudgeCase{"UnderWineOldBytesChangedBesideAnotherProgram",
                  [](Scenario& s, Seen& seen) {
                    wine_with_another_program(s, seen);
                    seen.list = "olD\r\na\r\nb\r\n@f:0\r\n";
                  },
                  "the old bytes changed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace chaos
