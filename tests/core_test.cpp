#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "byte_cases.h"
#include "copy_lines.h"
#include "line_splitter.h"

namespace {

using figures::CopyResult;
using figures::SystemError;

// Hands out the input in chunks of a chosen size, so that every block
// boundary the real reader could meet is met; can fail after some bytes.
class MemorySource final : public figures::ByteSource {
 public:
  MemorySource(std::string bytes, std::size_t chunk, std::size_t fail_at = std::string::npos)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_(fail_at) {}

  SystemError read(std::span<char> into, std::size_t& got) override {
    if (at_ >= fail_at_) return {EIO};
    got = std::min({into.size(), chunk_, bytes_.size() - at_, fail_at_ - at_});
    std::copy_n(bytes_.data() + at_, got, into.data());
    at_ += got;
    reads_++;
    return {};
  }

  std::size_t reads() const { return reads_; }

 private:
  std::string bytes_;
  std::size_t chunk_, fail_at_, at_ = 0, reads_ = 0;
};

class MemoryList final : public figures::LineDestination {
 public:
  explicit MemoryList(std::string old, std::size_t fail_on_append = std::string::npos)
      : contents(std::move(old)), fail_on_append_(fail_on_append) {}

  SystemError look_at_end(figures::ListEnd& end) override {
    end.last_byte = contents.empty() ? -1 : static_cast<unsigned char>(contents.back());
    return {};
  }
  SystemError drop_end_mark() override {
    while (!contents.empty() && contents.back() == figures::kEndOfText) contents.pop_back();
    return {};
  }
  SystemError append(std::string_view data) override {
    if (appends++ == fail_on_append_) return {ENOSPC};
    contents.append(data);
    return {};
  }

  std::string contents;
  std::size_t appends = 0;

 private:
  std::size_t fail_on_append_;
};

class ByteCaseTest : public testing::TestWithParam<ByteCase> {};

TEST_P(ByteCaseTest, AppendsExpectedBytesAtAnyBlockBoundary) {
  const ByteCase& c = GetParam();
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{253}, figures::kReadBlockSize}) {
    MemorySource source(c.group, chunk);
    MemoryList list(c.old_list);
    CopyResult result = figures::copy_lines(source, list);
    EXPECT_EQ(result.failed, CopyResult::Failed::nothing) << "chunk " << chunk;
    EXPECT_EQ(list.contents, c.expected_list) << "chunk " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteCaseTest, testing::ValuesIn(byte_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CopyLines, OneAppendPerLineAndNoReadAfterCtrlZ) {
  std::string group = "a\r\n" + repeat('x', 600) + "\n\x1a" + repeat('q', 200000);
  MemorySource source(group, 4);
  MemoryList list("");
  figures::copy_lines(source, list);
  EXPECT_EQ(list.appends, 4u);  // a, then 600 characters as 254 + 254 + 92
  EXPECT_LE(source.reads(), group.find('\x1a') / 4 + 1);
}

// A failed write ends the copy: no line is tried after it, not even an
// unfinished last line, at any read size.
TEST(CopyLines, WriteFailureStopsWithEarlierLinesWhole) {
  struct Case {
    std::string name, group;
    std::size_t failing_append;
    std::string expected;
  };
  const Case cases[] = {
      {"EndedLines", "a\nb\nc\nd\n", 2, "old\r\na\r\nb\r\n"},
      {"UnendedLastLine", "a\nb\nc\nd", 2, "old\r\na\r\nb\r\n"},
      {"UnendedLastLineAfterCrLfLines", "a\r\nb\r\nc\r\nd", 1, "old\r\na\r\n"},
      {"UnendedLongLastLine", "a\n" + repeat('x', 300), 1, "old\r\na\r\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, figures::kReadBlockSize}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      MemorySource source(c.group, chunk);
      MemoryList list("old", c.failing_append);
      CopyResult result = figures::copy_lines(source, list);
      EXPECT_EQ(result.failed, CopyResult::Failed::writing);
      EXPECT_EQ(result.error.code, unsigned{ENOSPC});
      EXPECT_EQ(list.contents, c.expected);
      EXPECT_EQ(list.appends, c.failing_append + 1) << "no line may be tried after a failed one";
    }
  }
}

TEST(CopyLines, ReadErrorKeepsCompletedLinesAndDropsThePartialOne) {
  const std::string group = "a\nb\n" + repeat('x', 300) + "tail\n";
  MemorySource source(group, 5, group.size() - 3);
  MemoryList list("");
  CopyResult result = figures::copy_lines(source, list);
  EXPECT_EQ(result.failed, CopyResult::Failed::reading);
  EXPECT_EQ(result.error.code, unsigned{EIO});
  EXPECT_EQ(list.contents, "a\r\nb\r\n" + repeat('x', 254) + "\r\n");
}

// Another run of ours ends the list while we wait for its end: we look again
// and add no second line end, and let go only after our first line is in.
class RacedList final : public figures::LineDestination {
 public:
  SystemError look_at_end(figures::ListEnd& end) override {
    end.last_byte = static_cast<unsigned char>(contents.back());
    return {};
  }
  figures::EndHold try_hold_end() override {
    contents += "\r\nother\r\n";
    held = true;
    return figures::EndHold::held;
  }
  void release_end() override {
    EXPECT_EQ(contents, "old\r\nother\r\na\r\n") << "let go before the first line was in";
    held = false;
  }
  SystemError append(std::string_view data) override {
    contents.append(data);
    return {};
  }

  std::string contents = "old";
  bool held = false;
};

TEST(CopyLines, UnendedListIsLookedAtAgainOnceItsEndIsHeld) {
  MemorySource source("a\nb\n", 64);
  RacedList list;
  figures::copy_lines(source, list);
  EXPECT_EQ(list.contents, "old\r\nother\r\na\r\nb\r\n");
  EXPECT_FALSE(list.held);
}

// A list ending on a page boundary without LF. Each pause takes a
// millisecond; the clock the run reads moves by a step of its own per pause
// (a steady clock, one that stalls, one that jumps). Another program may
// finish its line after a while, and another run of ours may hold the end
// for a while.
class WatchedList final : public figures::LineDestination {
 public:
  using ms = std::chrono::milliseconds;

  WatchedList(ms line_ends_after, ms end_held_for, ms clock_step)
      : line_ends_after_(line_ends_after), end_held_for_(end_held_for), clock_step_(clock_step) {}

  SystemError look_at_end(figures::ListEnd& end) override {
    if (waited >= line_ends_after_ && contents.back() != '\n') contents += "\n";
    end.last_byte = static_cast<unsigned char>(contents.back());
    end.on_page_boundary = contents.back() != '\n';
    return {};
  }
  figures::EndHold try_hold_end() override {
    return waited < end_held_for_ ? figures::EndHold::busy : figures::EndHold::held;
  }
  ms now() override { return clock_; }
  bool pause() override {
    waited += ms{1};
    clock_ += clock_step_;
    return true;
  }
  SystemError append(std::string_view data) override {
    contents.append(data);
    return {};
  }

  std::string contents = std::string(4096, 'o');
  ms waited{0};

 private:
  ms line_ends_after_, end_held_for_, clock_step_;
  ms clock_{0};
};

struct WatchCase {
  std::string name;
  WatchedList::ms line_ends_after, end_held_for, clock_step;
  std::string expected_tail;  // after the 4,096 bytes of the old list
  WatchedList::ms waited;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class ListEndWatch : public testing::TestWithParam<WatchCase> {};

// One bound for the whole run: the looks before and after the end is held
// share it, so an unended list of whole pages costs one tenth of a second.
// Both waits end however the clock moves: a clock that stalls is made up
// for by counting pauses, one that jumps only ends them sooner.
TEST_P(ListEndWatch, BelievesTheEndWithinOneBoundForTheRun) {
  const WatchCase& c = GetParam();
  MemorySource source("a\n", 64);
  WatchedList list(c.line_ends_after, c.end_held_for, c.clock_step);
  EXPECT_EQ(figures::copy_lines(source, list).failed, CopyResult::Failed::nothing);
  EXPECT_EQ(list.contents.substr(4096), c.expected_tail);
  EXPECT_EQ(list.waited, c.waited);
}

using std::chrono::milliseconds;
constexpr milliseconds kNever{1'000'000};
constexpr milliseconds kSteady{1}, kStalled{0}, kJumping{5000};

INSTANTIATE_TEST_SUITE_P(
    Cases, ListEndWatch,
    testing::Values(
        WatchCase{"StillUnendedAfterTheWait", kNever, milliseconds{0}, kSteady, "\r\na\r\n", figures::kSettleWait},
        WatchCase{"AnotherProgramEndsItsLineMeanwhile", milliseconds{30}, milliseconds{0}, kSteady, "\na\r\n",
                  milliseconds{30}},
        WatchCase{"EndHeldByAnotherRunForAWhile", kNever, milliseconds{300}, kSteady, "\r\na\r\n", milliseconds{300}},
        WatchCase{"EndHeldTooLongGoesOnAlone", kNever, kNever, kSteady, "\r\na\r\n",
                  figures::kSettleWait + figures::kEndHoldWait},
        WatchCase{"EndHeldTooLongLineEndedMeanwhile", milliseconds{500}, kNever, kSteady, "\na\r\n",
                  figures::kSettleWait + figures::kEndHoldWait},
        WatchCase{"StalledClockStillUnended", kNever, milliseconds{0}, kStalled, "\r\na\r\n", figures::kSettleWait},
        WatchCase{"StalledClockEndHeldTooLong", kNever, kNever, kStalled, "\r\na\r\n",
                  figures::kSettleWait + figures::kEndHoldWait},
        WatchCase{"JumpingClockStillUnended", kNever, milliseconds{0}, kJumping, "\r\na\r\n", milliseconds{1}},
        WatchCase{"JumpingClockEndHeldTooLong", kNever, kNever, kJumping, "\r\na\r\n", milliseconds{2}}),
    [](const auto& info) { return info.param.name; });

// Where the system appends in two steps, every line is appended holding the
// end, the first included even when the list ends in LF, and the end is let
// go before every read, which may wait on a FIFO.
class TwoStepList final : public figures::LineDestination {
 public:
  SystemError look_at_end(figures::ListEnd& end) override {
    end.last_byte = '\n';
    return {};
  }
  bool appends_need_hold() override { return true; }
  figures::EndHold try_hold_end() override {
    EXPECT_FALSE(held) << "held twice";
    // Another run holds it for the first two tries every time.
    if (++tries % 3 != 0) return figures::EndHold::busy;
    held = true;
    return figures::EndHold::held;
  }
  void release_end() override { held = false; }
  bool pause() override { return true; }
  SystemError append(std::string_view) override {
    appended_holding += held ? 1 : 0;
    appends++;
    return {};
  }

  bool held = false;
  int tries = 0, appends = 0, appended_holding = 0;
};

class SourceReadingFree final : public figures::ByteSource {
 public:
  SourceReadingFree(const TwoStepList& list, std::string bytes) : list_(list), bytes_(std::move(bytes), 4) {}
  SystemError read(std::span<char> into, std::size_t& got) override {
    EXPECT_FALSE(list_.held) << "read while holding the end";
    return bytes_.read(into, got);
  }

 private:
  const TwoStepList& list_;
  MemorySource bytes_;
};

TEST(CopyLines, EveryAppendHoldsTheEndWhereAppendsAreTwoSteps) {
  TwoStepList list;
  SourceReadingFree source(list, "a\nb\nc\nd\ne\n");
  figures::copy_lines(source, list);
  EXPECT_EQ(list.appends, 5);
  EXPECT_EQ(list.appended_holding, 5);
  EXPECT_FALSE(list.held);
}

// A holder of the end that appends every third pause for a while, then
// lets go at a chosen pause; the list lacks its line end.
struct GrowingHolder final : public figures::LineDestination {
  GrowingHolder(bool every_append, int grows_for, int lets_go_at)
      : every_append_(every_append), grows_for_(grows_for), lets_go_at_(lets_go_at) {}
  SystemError look_at_end(figures::ListEnd& end) override {
    end.last_byte = 'o';
    end.size = size;
    return {};
  }
  bool appends_need_hold() override { return every_append_; }
  figures::EndHold try_hold_end() override {
    return pauses < lets_go_at_ ? figures::EndHold::busy : figures::EndHold::held;
  }
  std::chrono::milliseconds now() override { return std::chrono::milliseconds{pauses}; }
  bool pause() override {
    if (++pauses % 3 == 0 && pauses <= grows_for_) size += 10;
    return true;
  }
  SystemError append(std::string_view) override {
    appends++;
    return {};
  }
  bool every_append_;
  int grows_for_, lets_go_at_, pauses = 0, appends = 0;
  unsigned long long size = 100;
};

// Where every append needs the end, another run of ours that keeps it for
// longer than the bound while it keeps appending is waited for. One that
// stops growing the list is stalled: appending without the end could
// overwrite its lines, so the run stops with nothing more appended, as it
// does when someone keeps appending while the holder never lets go.
// Where only the first line needs it, one short bound, growing or not, and
// then the run goes on alone.
TEST(CopyLines, EndHeldElsewhereIsWaitedForWithinItsBound) {
  const int stall = static_cast<int>(figures::kStalledHolderWait.count());
  const int once = static_cast<int>(figures::kEndHoldWait.count());
  const int longest = static_cast<int>(figures::kEndHoldLongestWait.count());
  constexpr int kForever = 1'000'000'000;
  struct Case {
    std::string name;
    bool every_append;
    int grows_for, lets_go_at;
    CopyResult::Failed failed;
    int pauses, appends;
  };
  const Case cases[] = {
      {"KeepsAppendingThenLetsGo", true, 3 * stall, 3 * stall, CopyResult::Failed::nothing, 3 * stall, 1},
      {"StallsAfterAWhile", true, stall / 2, kForever, CopyResult::Failed::end_held, stall / 2 / 3 * 3 + stall, 0},
      {"OthersAppendWhileItNeverLetsGo", true, kForever, kForever, CopyResult::Failed::end_held, longest, 0},
      {"FirstLineOnlyOneBoundWhileGrowing", false, kForever, kForever, CopyResult::Failed::nothing, once, 1},
      {"FirstLineOnlyLetsGoInTime", false, kForever, once / 2, CopyResult::Failed::nothing, once / 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowingHolder list(c.every_append, c.grows_for, c.lets_go_at);
    MemorySource source("a\n", 2);
    EXPECT_EQ(figures::copy_lines(source, list).failed, c.failed);
    EXPECT_EQ(list.pauses, c.pauses);
    EXPECT_EQ(list.appends, c.appends);
  }
}

// The bound of the wait for the end is time on the clock, the looks and
// tries between pauses included: under a loaded Wine each takes requests to
// its server, which once stretched "10 seconds" past 16.
TEST(CopyLines, WaitForTheEndCountsTheTimeBetweenPauses) {
  struct SlowToAsk final : public figures::LineDestination {
    SystemError look_at_end(figures::ListEnd& end) override {
      clock += std::chrono::milliseconds{4};
      end.last_byte = '\n';
      return {};
    }
    bool appends_need_hold() override { return true; }
    figures::EndHold try_hold_end() override {
      clock += std::chrono::milliseconds{5};
      return figures::EndHold::busy;
    }
    std::chrono::milliseconds now() override { return clock; }
    bool pause() override {
      clock += std::chrono::milliseconds{1};
      return true;
    }
    SystemError append(std::string_view) override { return {}; }
    std::chrono::milliseconds clock{0};
  } list;
  MemorySource source("a\n", 2);
  EXPECT_EQ(figures::copy_lines(source, list).failed, CopyResult::Failed::end_held);
  EXPECT_GE(list.clock, figures::kStalledHolderWait);
  EXPECT_LT(list.clock, figures::kStalledHolderWait + std::chrono::milliseconds{20});
}

// Where every append needs the end, a run that loses it for good between
// blocks stops on a line boundary: the lines of the blocks before stay, no
// line goes out without the end, and the bound is waited once.
TEST(CopyLines, EndHeldTooLongStopsWhereEveryAppendNeedsIt) {
  struct HeldAfterFirstBlock final : public figures::LineDestination {
    SystemError look_at_end(figures::ListEnd& end) override {
      end.last_byte = '\n';
      return {};
    }
    bool appends_need_hold() override { return true; }
    figures::EndHold try_hold_end() override {
      held = tries++ == 0;
      return held ? figures::EndHold::held : figures::EndHold::busy;
    }
    void release_end() override { held = false; }
    std::chrono::milliseconds now() override { return clock; }
    bool pause() override {
      clock += std::chrono::milliseconds{1};
      return true;
    }
    SystemError append(std::string_view data) override {
      EXPECT_TRUE(held) << "appended without the end";
      contents.append(data);
      return {};
    }
    std::chrono::milliseconds clock{0};
    bool held = false;
    int tries = 0;
    std::string contents;
  } list;
  MemorySource source("a\nb\nc\nd\n", 4);
  EXPECT_EQ(figures::copy_lines(source, list).failed, CopyResult::Failed::end_held);
  EXPECT_EQ(list.contents, "a\r\nb\r\n");
  EXPECT_EQ(list.clock, figures::kStalledHolderWait);
}

TEST(CopyLines, LineSpanningManyBlocksGivesOnlyFullPieces) {
  const std::size_t pieces = 5000;
  MemorySource source(repeat('x', pieces * figures::kMaxPieceLength) + "\n", figures::kReadBlockSize);
  MemoryList list("");
  figures::copy_lines(source, list);
  EXPECT_EQ(list.appends, pieces);
  EXPECT_EQ(list.contents.size(), pieces * (figures::kMaxPieceLength + 2));
}

// A file read at offsets, as the count of the list's trailing Ctrl-Z reads
// it; it may hand out less than asked, become shorter after some reads, or
// fail one.
class FileInMemory final : public figures::FileAt {
 public:
  FileInMemory(std::string bytes, std::size_t shorter_after = std::string::npos,
               std::size_t fail_at = std::string::npos, std::size_t most = std::string::npos)
      : bytes_(std::move(bytes)), shorter_after_(shorter_after), fail_at_(fail_at), most_(most) {}

  SystemError read_at(std::span<char> into, unsigned long long offset, std::size_t& got) override {
    if (reads == fail_at_) return {EIO};
    if (reads++ == shorter_after_) bytes_.resize(bytes_.size() / 2);
    got =
        offset >= bytes_.size() ? 0 : std::min({into.size(), static_cast<std::size_t>(bytes_.size() - offset), most_});
    std::copy_n(bytes_.data() + std::min<std::size_t>(offset, bytes_.size()), got, into.data());
    return {};
  }

  std::size_t reads = 0;

 private:
  std::string bytes_;
  std::size_t shorter_after_, fail_at_, most_;
};

struct MarksCase {
  const char* name;
  std::string file;
  unsigned long long marks;
  std::size_t reads;
};

class EndMarks : public testing::TestWithParam<MarksCase> {};

// Whole blocks of marks, a block that is part marks, and the block edges.
TEST_P(EndMarks, CountsTheWholeTrailingRunInFewReads) {
  FileInMemory file(GetParam().file);
  unsigned long long marks = 99;
  EXPECT_FALSE(figures::count_end_marks(file, GetParam().file.size(), marks));
  EXPECT_EQ(marks, GetParam().marks);
  EXPECT_EQ(file.reads, GetParam().reads);
}

const std::size_t kBlock = figures::kMarkBlockSize;
const char kZ = figures::kEndOfText;

INSTANTIATE_TEST_SUITE_P(
    Cases, EndMarks,
    testing::Values(MarksCase{"Empty", "", 0, 0}, MarksCase{"NoMark", "ab\r\n", 0, 1},
                    MarksCase{"OneMark", std::string("ab\r\n") + kZ, 1, 1},
                    MarksCase{"MarkInsideOnly", std::string("a") + kZ + "b", 0, 1},
                    MarksCase{"OnlyMarks", std::string(3, kZ), 3, 1},
                    MarksCase{"ABlockOfMarksAfterText", "x" + std::string(kBlock, kZ), kBlock, 2},
                    MarksCase{"TextEndsTheFirstBlock", "x" + std::string(kBlock - 1, kZ), kBlock - 1, 1},
                    MarksCase{"TwoBlocksOfMarksOnly", std::string(2 * kBlock, kZ), 2 * kBlock, 2},
                    MarksCase{"MarksPastTwoBlocks", "ab" + std::string(2 * kBlock + 7, kZ), 2 * kBlock + 7, 3}),
    [](const auto& info) { return info.param.name; });

TEST(EndMarks, ReadsOnAfterAShortReadCountsNoneAtAnEarlierEndAndStopsAtAFailure) {
  const std::string file = "x" + std::string(3 * kBlock, kZ);
  unsigned long long marks = 99;
  FileInMemory trickling(file, std::string::npos, std::string::npos, 1000);
  EXPECT_FALSE(figures::count_end_marks(trickling, file.size(), marks));
  EXPECT_EQ(marks, 3 * kBlock);

  FileInMemory shorter(file, 1);
  EXPECT_FALSE(figures::count_end_marks(shorter, file.size(), marks));
  EXPECT_EQ(marks, 0u);

  FileInMemory failing(file, std::string::npos, 1);
  EXPECT_EQ(figures::count_end_marks(failing, file.size(), marks).code, static_cast<unsigned long>(EIO));
  EXPECT_EQ(failing.reads, 1u);
}

}  // namespace
