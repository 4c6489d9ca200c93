#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "byte_cases.h"
#include "copy_lines.h"
#include "line_splitter.h"
#include "list_end.h"
#include "memory_list.h"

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

// The list in memory; its n-th append (from 0) fails.
class FailingList final : public MemoryList {
 public:
  FailingList(std::string old, std::size_t fail_on_append) : MemoryList(std::move(old)), fail_on_(fail_on_append) {}
  SystemError append(std::string_view data, std::size_t& landed) override {
    landed = 0;
    if (appends++ == fail_on_) return {ENOSPC};
    return MemoryList::append(data, landed);
  }
  std::size_t appends = 0;

 private:
  std::size_t fail_on_;
};

// Counts appends.
class CountingList final : public MemoryList {
 public:
  using MemoryList::MemoryList;
  SystemError append(std::string_view data, std::size_t& landed) override {
    appends++;
    return MemoryList::append(data, landed);
  }
  std::size_t appends = 0;
};

CopyResult copy(figures::ByteSource& from, MemoryList& list) { return figures::copy_lines(from, list, list); }

class ByteCaseTest : public testing::TestWithParam<ByteCase> {};

TEST_P(ByteCaseTest, AppendsExpectedBytesAtAnyBlockBoundary) {
  const ByteCase& c = GetParam();
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{253}, figures::kReadBlockSize}) {
    MemorySource source(c.group, chunk);
    MemoryList list(c.old_list);
    CopyResult result = copy(source, list);
    EXPECT_EQ(result.failed, CopyResult::Failed::nothing) << "chunk " << chunk;
    EXPECT_EQ(list.contents, c.expected_list) << "chunk " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteCaseTest, testing::ValuesIn(byte_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CopyLines, OneAppendPerLineAndNoReadAfterCtrlZ) {
  std::string group = "a\r\n" + repeat('x', 600) + "\n\x1a" + repeat('q', 200000);
  MemorySource source(group, 4);
  CountingList list("");
  copy(source, list);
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
      FailingList list("old", c.failing_append);
      CopyResult result = copy(source, list);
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
  CopyResult result = copy(source, list);
  EXPECT_EQ(result.failed, CopyResult::Failed::reading);
  EXPECT_EQ(result.error.code, unsigned{EIO});
  EXPECT_EQ(list.contents, "a\r\nb\r\n" + repeat('x', 254) + "\r\n");
}

// Another run of ours ends the list while we wait for its end: we look again
// and add no second line end, and let go only after our first line is in.
class RacedList final : public MemoryList {
 public:
  RacedList() : MemoryList("old") {}
  figures::EndLock try_lock_end() override {
    contents += "\r\nother\r\n";
    held = true;
    return figures::EndLock::held;
  }
  void unlock_end() override {
    EXPECT_EQ(contents, "old\r\nother\r\na\r\nb\r\n") << "let go before the block's lines were in";
    held = false;
  }
  bool held = false;
};

TEST(CopyLines, UnendedListIsLookedAtAgainOnceItsEndIsHeld) {
  MemorySource source("a\nb\n", 64);
  RacedList list;
  copy(source, list);
  EXPECT_EQ(list.contents, "old\r\nother\r\na\r\nb\r\n");
  EXPECT_FALSE(list.held);
}

// A list ending on a page boundary without LF. Each pause takes a
// millisecond; the clock the run reads moves by a step of its own per pause
// (a steady clock, one that stalls, one that jumps). Another program may
// finish its line after a while, and another run of ours, or another
// program's lock, may hold the end for a while.
class WatchedList final : public MemoryList {
 public:
  using ms = std::chrono::milliseconds;

  WatchedList(ms line_ends_after, ms end_held_for, figures::EndLock holder, ms clock_step)
      : MemoryList(std::string(4096, 'o')),
        line_ends_after_(line_ends_after),
        end_held_for_(end_held_for),
        holder_(holder),
        clock_step_(clock_step) {}

  SystemError size(std::optional<unsigned long long>& size) override {
    if (waited >= line_ends_after_ && contents.back() != '\n' && contents.size() == 4096) contents += "\n";
    return MemoryList::size(size);
  }
  figures::EndLock try_lock_end() override { return waited < end_held_for_ ? holder_ : figures::EndLock::held; }
  bool pause() override {
    waited += ms{1};
    clock += clock_step_;
    return true;
  }

  ms waited{0};

 private:
  ms line_ends_after_, end_held_for_;
  figures::EndLock holder_;
  ms clock_step_;
};

struct WatchCase {
  std::string name;
  WatchedList::ms line_ends_after, end_held_for;
  figures::EndLock holder;
  WatchedList::ms clock_step;
  std::string expected_tail;  // after the 4,096 bytes of the old list
  WatchedList::ms waited;
  CopyResult::Failed failed = CopyResult::Failed::nothing;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class ListEndWatch : public testing::TestWithParam<WatchCase> {};

// Two bounds for the run: one for the looks before the end is held, where
// another run's line may be half written, and one for the look holding it,
// where only another program's can be, so that the second look is never
// believed on the first one's time. An unended list of whole pages costs
// two tenths of a second. Every wait ends however the clock moves: a clock that stalls is made up
// for by counting pauses, one that jumps only ends them sooner. Another
// program's lock is gone past after its bound; another run of ours that
// keeps the end without growing the list is stalled, and nothing is added.
TEST_P(ListEndWatch, BelievesTheEndWithinItsBounds) {
  const WatchCase& c = GetParam();
  MemorySource source("a\n", 64);
  WatchedList list(c.line_ends_after, c.end_held_for, c.holder, c.clock_step);
  EXPECT_EQ(copy(source, list).failed, c.failed);
  EXPECT_EQ(list.contents.substr(4096), c.expected_tail);
  EXPECT_EQ(list.waited, c.waited);
}

using std::chrono::milliseconds;
constexpr milliseconds kNever{1'000'000};
constexpr milliseconds kSteady{1}, kStalled{0}, kJumping{5000};
constexpr auto kOurs = figures::EndLock::busy, kNone = figures::EndLock::unsupported;

INSTANTIATE_TEST_SUITE_P(
    Cases, ListEndWatch,
    testing::Values(
        WatchCase{"StillUnendedAfterTheWait", kNever, milliseconds{0}, kOurs, kSteady, "\r\na\r\n",
                  2 * figures::kSettleWait},
        WatchCase{"AnotherProgramEndsItsLineOnceTheEndIsHeld", figures::kSettleWait + milliseconds{50}, milliseconds{0},
                  kOurs, kSteady, "\na\r\n", figures::kSettleWait + milliseconds{50}},
        WatchCase{"AnotherProgramEndsItsLineMeanwhile", milliseconds{30}, milliseconds{0}, kOurs, kSteady, "\na\r\n",
                  milliseconds{30}},
        WatchCase{"EndHeldByAnotherRunForAWhile", kNever, milliseconds{300}, kOurs, kSteady, "\r\na\r\n",
                  milliseconds{300} + figures::kSettleWait},
        WatchCase{"EndHeldByAnotherRunLineEndedMeanwhile", milliseconds{200}, milliseconds{300}, kOurs, kSteady,
                  "\na\r\n", milliseconds{300}},
        WatchCase{"EndHeldByAStalledRunOfOursAddsNothing", kNever, kNever, kOurs, kSteady, "",
                  figures::kSettleWait + figures::kStalledHolderWait, CopyResult::Failed::end_lock_timed_out},
        WatchCase{"NoLocksToBeHadGoesOnAlone", kNever, kNever, kNone, kSteady, "\r\na\r\n", figures::kSettleWait},
        WatchCase{"StalledClockStillUnended", kNever, milliseconds{0}, kOurs, kStalled, "\r\na\r\n",
                  2 * figures::kSettleWait},
        WatchCase{"StalledClockStalledRunOfOurs", kNever, kNever, kOurs, kStalled, "",
                  figures::kSettleWait + figures::kStalledHolderWait, CopyResult::Failed::end_lock_timed_out},
        WatchCase{"JumpingClockStillUnended", kNever, milliseconds{0}, kOurs, kJumping, "\r\na\r\n", milliseconds{2}},
        WatchCase{"JumpingClockStalledRunOfOurs", kNever, kNever, kOurs, kJumping, "", milliseconds{3},
                  CopyResult::Failed::end_lock_timed_out}),
    [](const auto& info) { return info.param.name; });

// Every line is appended holding the end, the first included even when the
// list ends in LF, so that no run of ours is mid-append while another looks
// at the end or cuts it; the end is let go before every read, which may wait
// on a FIFO.
class HoldCountingList final : public MemoryList {
 public:
  figures::EndLock try_lock_end() override {
    EXPECT_FALSE(held) << "held twice";
    // Another run holds it for the first two tries every time.
    if (++tries % 3 != 0) return figures::EndLock::busy;
    held = true;
    return figures::EndLock::held;
  }
  void unlock_end() override { held = false; }
  SystemError append(std::string_view data, std::size_t& landed) override {
    appended_holding += held ? 1 : 0;
    appends++;
    return MemoryList::append(data, landed);
  }

  bool held = false;
  int tries = 0, appends = 0, appended_holding = 0;
};

class SourceReadingFree final : public figures::ByteSource {
 public:
  SourceReadingFree(const HoldCountingList& list, std::string bytes) : list_(list), bytes_(std::move(bytes), 4) {}
  SystemError read(std::span<char> into, std::size_t& got) override {
    EXPECT_FALSE(list_.held) << "read while holding the end";
    return bytes_.read(into, got);
  }

 private:
  const HoldCountingList& list_;
  MemorySource bytes_;
};

TEST(CopyLines, EveryAppendHoldsTheEnd) {
  HoldCountingList list;
  SourceReadingFree source(list, "a\nb\nc\nd\ne\n");
  copy(source, list);
  EXPECT_EQ(list.appends, 5);
  EXPECT_EQ(list.appended_holding, 5);
  EXPECT_FALSE(list.held);
}

// A holder of the end that appends every third pause for a while, then
// lets go at a chosen pause; the list lacks its line end.
struct GrowingHolder final : public MemoryList {
  GrowingHolder(figures::EndLock holder, int grows_for, int lets_go_at)
      : MemoryList(std::string(100, 'o')), holder_(holder), grows_for_(grows_for), lets_go_at_(lets_go_at) {}
  figures::EndLock try_lock_end() override { return pauses < lets_go_at_ ? holder_ : figures::EndLock::held; }
  std::chrono::milliseconds now() override { return std::chrono::milliseconds{pauses}; }
  bool pause() override {
    if (++pauses % 3 == 0 && pauses <= grows_for_) contents += std::string(10, 'o');
    return true;
  }
  SystemError append(std::string_view data, std::size_t& landed) override {
    appends++;
    return MemoryList::append(data, landed);
  }
  figures::EndLock holder_;
  int grows_for_, lets_go_at_, pauses = 0, appends = 0;
};

// Another run of ours that keeps the end for longer than the bound while it
// keeps appending is waited for. One that stops growing the list is
// stalled, maybe inside its cut of the list's end: cutting or appending
// without the end could take or overwrite its lines, so the run stops with
// nothing more appended, as it does when someone keeps appending while the
// holder never lets go. A file system without locks costs nothing: the run
// goes on alone.
TEST(CopyLines, EndHeldElsewhereIsWaitedForWithinItsBound) {
  const int stall = static_cast<int>(figures::kStalledHolderWait.count());
  const int longest = static_cast<int>(figures::kEndHoldLongestWait.count());
  constexpr int kForever = 1'000'000'000;
  struct Case {
    std::string name;
    figures::EndLock holder;
    int grows_for, lets_go_at;
    CopyResult::Failed failed;
    int pauses, appends;
  };
  const auto ok = CopyResult::Failed::nothing, timed_out = CopyResult::Failed::end_lock_timed_out;
  const Case cases[] = {
      {"KeepsAppendingThenLetsGo", kOurs, 3 * stall, 3 * stall, ok, 3 * stall, 1},
      {"StallsAfterAWhile", kOurs, stall / 2, kForever, timed_out, stall / 2 / 3 * 3 + stall, 0},
      {"OthersAppendWhileItNeverLetsGo", kOurs, kForever, kForever, timed_out, longest, 0},
      {"NoLocksToBeHad", kNone, kForever, kForever, ok, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowingHolder list(c.holder, c.grows_for, c.lets_go_at);
    MemorySource source("a\n", 2);
    EXPECT_EQ(copy(source, list).failed, c.failed);
    EXPECT_EQ(list.pauses, c.pauses);
    EXPECT_EQ(list.appends, c.appends);
  }
}

// The bound of the wait for the end is time on the clock, the looks and
// tries between pauses included: under a loaded Wine each takes requests to
// its server, which once stretched "10 seconds" past 16.
TEST(CopyLines, WaitForTheEndCountsTheTimeBetweenPauses) {
  struct SlowToAsk final : public MemoryList {
    SystemError size(std::optional<unsigned long long>& size) override {
      clock += std::chrono::milliseconds{4};
      return MemoryList::size(size);
    }
    figures::EndLock try_lock_end() override {
      clock += std::chrono::milliseconds{5};
      return figures::EndLock::busy;
    }
  } list;
  MemorySource source("a\n", 2);
  EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::end_lock_timed_out);
  EXPECT_GE(list.clock, figures::kStalledHolderWait);
  EXPECT_LT(list.clock, figures::kStalledHolderWait + std::chrono::milliseconds{20});
}

// Where every append needs the end, a run that loses it for good between
// blocks stops on a line boundary: the lines of the blocks before stay, no
// line goes out without the end, and the bound is waited once.
TEST(CopyLines, EndHeldTooLongStopsWhereEveryAppendNeedsIt) {
  struct HeldAfterFirstBlock final : public MemoryList {
    figures::EndLock try_lock_end() override {
      held = tries++ == 0;
      return held ? figures::EndLock::held : figures::EndLock::busy;
    }
    void unlock_end() override { held = false; }
    SystemError append(std::string_view data, std::size_t& landed) override {
      EXPECT_TRUE(held) << "appended without the end";
      return MemoryList::append(data, landed);
    }
    bool held = false;
    int tries = 0;
  } list;
  MemorySource source("a\nb\nc\nd\n", 4);
  EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::end_lock_timed_out);
  EXPECT_EQ(list.contents, "a\r\nb\r\n");
  EXPECT_EQ(list.clock, figures::kStalledHolderWait);
}

// A list without a size (a FIFO, a device) has no end to keep: no lock is
// taken, so a run blocked writing into a full pipe keeps no other run
// waiting. A run whose read block held the end long (a slow disk) makes way
// for the others before it takes it again; one whose blocks were quick goes
// straight on.
TEST(CopyLines, TheEndIsHeldOnlyWhereItHasOneAndMadeWayForAfterALongHold) {
  struct Watched final : public MemoryList {
    Watched(bool sized, std::chrono::milliseconds per_append) : sized_(sized), per_append_(per_append) {}
    SystemError size(std::optional<unsigned long long>& size) override {
      if (sized_) return MemoryList::size(size);
      size.reset();
      return {};
    }
    figures::EndLock try_lock_end() override {
      ++locks;
      return figures::EndLock::held;
    }
    SystemError append(std::string_view data, std::size_t& landed) override {
      clock += per_append_;
      return MemoryList::append(data, landed);
    }
    bool pause() override {
      ++pauses;
      return MemoryList::pause();
    }
    bool sized_;
    std::chrono::milliseconds per_append_;
    int locks = 0, pauses = 0;
  };
  struct Case {
    std::string name;
    bool sized;
    std::chrono::milliseconds per_append;
    int locks, pauses;
  };
  const Case cases[] = {
      {"NoSize", false, figures::kLongHold, 0, 0},
      {"QuickBlocks", true, figures::kLongHold - std::chrono::milliseconds{1}, 2, 0},
      {"SlowDisk", true, figures::kLongHold, 2, figures::kMakeWayPauses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched list(c.sized, c.per_append);
    MemorySource source("a\nb\n", 2);
    EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::nothing);
    EXPECT_EQ(list.contents, "a\r\nb\r\n");
    EXPECT_EQ(list.locks, c.locks);
    EXPECT_EQ(list.pauses, c.pauses);
  }
}

TEST(CopyLines, LineSpanningManyBlocksGivesOnlyFullPieces) {
  const std::size_t pieces = 5000;
  MemorySource source(repeat('x', pieces * figures::kMaxPieceLength) + "\n", figures::kReadBlockSize);
  CountingList list("");
  copy(source, list);
  EXPECT_EQ(list.appends, pieces);
  EXPECT_EQ(list.contents.size(), pieces * (figures::kMaxPieceLength + 2));
}

// A list read at offsets, as the count of its trailing Ctrl-Z reads it; it
// may hand out less than asked, become shorter after some reads, or fail
// one.
class ReadTrickyList final : public MemoryList {
 public:
  ReadTrickyList(std::string bytes, std::size_t shorter_after = std::string::npos,
                 std::size_t fail_at = std::string::npos, std::size_t most = std::string::npos)
      : MemoryList(std::move(bytes)), shorter_after_(shorter_after), fail_at_(fail_at), most_(most) {}

  SystemError read_at(std::span<char> into, unsigned long long offset, std::size_t& got) override {
    if (reads == fail_at_) return {EIO};
    if (reads++ == shorter_after_) contents.resize(contents.size() / 2);
    return MemoryList::read_at(into.first(std::min(into.size(), most_)), offset, got);
  }

  std::size_t reads = 0;

 private:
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
  ReadTrickyList file(GetParam().file);
  unsigned long long marks = 99;
  bool moved = true;
  EXPECT_FALSE(figures::count_end_marks(file, GetParam().file.size(), marks, moved));
  EXPECT_EQ(marks, GetParam().marks);
  EXPECT_FALSE(moved);
  EXPECT_EQ(file.reads, GetParam().reads);
}

const std::size_t kBlock = figures::kMarkBlockSize;
const char kZ = figures::kCtrlZ;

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

TEST(EndMarks, ReadsOnAfterAShortReadSaysAnEarlierEndMovedAndStopsAtAFailure) {
  const std::string file = "x" + std::string(3 * kBlock, kZ);
  unsigned long long marks = 99;
  bool moved = false;
  ReadTrickyList trickling(file, std::string::npos, std::string::npos, 1000);
  EXPECT_FALSE(figures::count_end_marks(trickling, file.size(), marks, moved));
  EXPECT_EQ(marks, 3 * kBlock);
  EXPECT_FALSE(moved);

  ReadTrickyList shorter(file, 1);
  EXPECT_FALSE(figures::count_end_marks(shorter, file.size(), marks, moved));
  EXPECT_EQ(marks, 0u);
  EXPECT_TRUE(moved);

  ReadTrickyList failing(file, std::string::npos, 1);
  EXPECT_EQ(figures::count_end_marks(failing, file.size(), marks, moved).code, static_cast<unsigned long>(EIO));
  EXPECT_EQ(failing.reads, 1u);
}

// The list's old end as another program changes it while a run decides
// about it: the n-th look at the size (from 0) runs `change` first. The
// trailing Ctrl-Z are counted again whenever the end moved before the cut;
// the new line is never left behind a mark, and a cut never takes a byte
// that came after the count.
class MovingList final : public MemoryList {
 public:
  MovingList(std::string old, std::function<void(std::string&, int)> change)
      : MemoryList(std::move(old)), change_(std::move(change)) {}
  SystemError size(std::optional<unsigned long long>& size) override {
    change_(contents, looks++);
    return MemoryList::size(size);
  }
  SystemError cut(unsigned long long size) override {
    cuts++;
    if (fail_cut) return {EPERM};
    return MemoryList::cut(size);
  }
  int looks = 0, cuts = 0;
  bool fail_cut = false;

 private:
  std::function<void(std::string&, int)> change_;
};

TEST(ListEnd, TrailingCtrlZCountedAgainUntilTheEndHolds) {
  const std::string z(3, kZ);
  struct Case {
    std::string name, old;
    std::function<void(std::string&, int)> change;
    CopyResult::Failed failed;
    std::string expected;
  };
  const auto ok = CopyResult::Failed::nothing;
  const Case cases[] = {
      {"StillEnd", "old" + z, [](std::string&, int) {}, ok, "old\r\na\r\n"},
      {"ShortenedBeforeTheCount", "old\r\n" + std::string(2 * kBlock, kZ),
       [](std::string& s, int n) {
         if (n == 3) s.resize(5 + 10);
       },
       ok, "old\r\na\r\n"},
      {"ShortenedBeforeTheCutStillEndsInCtrlZ", "old" + z,
       [](std::string& s, int n) {
         if (n == 4) s.resize(4);
       },
       ok, "old\r\na\r\n"},
      {"GrownByAnotherProgramBeforeTheCut", "old" + z,
       [&](std::string& s, int n) {
         if (n == 4) s += "other\r\n";
       },
       ok, "old" + z + "other\r\na\r\n"},
      {"GrownByMoreMarksBeforeTheCut", "old" + z,
       [&](std::string& s, int n) {
         if (n == 4) s += z;
       },
       ok, "old\r\na\r\n"},
      {"NeverHoldsStill", "old" + z, [&](std::string& s, int) { s += kZ; }, CopyResult::Failed::end_unsettled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovingList list(c.old, c.change);
    MemorySource source("a\n", 64);
    EXPECT_EQ(copy(source, list).failed, c.failed);
    if (c.failed == ok) {
      EXPECT_EQ(list.contents, c.expected);
    } else {
      EXPECT_EQ(list.contents.find("a\r\n"), std::string::npos) << "appended behind marks";
    }
  }
}

// Another program's line ending in Ctrl-Z, caught half written at whichever
// look: its size stops on a page boundary inside the line, or right after
// its CR or its LF. Taken for an unended entry, it would get a line end of
// ours once whole, an empty entry; taken for an ended one, our line would
// go behind its Ctrl-Z, where readers never look.
TEST(ListEnd, AnotherProgramsLineHalfWrittenOnAPageBoundaryIsWaitedFor) {
  constexpr std::size_t kPage = 4096;  // MemoryList's page
  // Half written at look `at` (from 0) where the list is still as it was;
  // whole at the next look, and before any append or cut of ours lands,
  // as the system finishes one write before the next.
  struct HalfWritten final : public MemoryList {
    HalfWritten(std::string old, std::string line, int at) : MemoryList(old), old_(old), line_(line), at_(at) {}
    SystemError size(std::optional<unsigned long long>& size) override {
      finish();
      if (looks++ == at_ && contents == old_) {
        contents += line_.substr(0, kPage - old_.size());
        half = true;
      }
      return MemoryList::size(size);
    }
    SystemError append(std::string_view data, std::size_t& landed) override {
      finish();
      return MemoryList::append(data, landed);
    }
    SystemError cut(unsigned long long size) override {
      finish();
      return MemoryList::cut(size);
    }
    void finish() {
      if (half && !whole) contents += line_.substr(kPage - old_.size());
      whole = half;
    }
    std::string old_, line_;
    int at_, looks = 0;
    bool half = false, whole = false;
  };
  const auto shown = [](const std::string& s) {
    return testing::PrintToString(s.substr(0, 8)) + "..." + testing::PrintToString(s.substr(s.size() - 12));
  };
  for (const std::string& old : {"old" + std::string(3, kZ), std::string("old\r\n")}) {
    for (const std::size_t past_boundary : {12, 2, 1}) {  // inside the text, after the CR, after the LF
      const std::string line = std::string(kPage - old.size() + past_boundary - 3, 'x') + "\r\n" + kZ;
      int caught = 0;
      for (int at = 0; at < 8; ++at) {
        SCOPED_TRACE(testing::PrintToString(old) + ", " + std::to_string(past_boundary) +
                     " bytes past the boundary, half written at look " + std::to_string(at));
        HalfWritten list(old, line, at);
        MemorySource source("a\n", 64);
        EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::nothing);
        // Once the marks are cut or the line appended, the line comes too
        // late to be caught.
        const std::string expected = list.half ? old + line.substr(0, line.size() - 1) + "a\r\n" : "old\r\na\r\n";
        EXPECT_TRUE(list.contents == expected)
            << shown(list.contents) << ", not " << shown(expected) << ": " << list.contents.size() << " bytes";
        caught += list.half;
      }
      EXPECT_GE(caught, 2) << "looks before the line went in";
    }
  }
}

// Another program appends a mark between the count and the cut for a number
// of rounds, then stops: within the bound the marks are cut once the end
// holds, and the line goes in; moving for every round, the run gives up
// with nothing appended, rather than take the end that held one round too
// late for settled.
TEST(ListEnd, EndMovingForTheBoundOfRoundsGivesUp) {
  struct MovingRounds final : public MemoryList {
    explicit MovingRounds(int rounds) : MemoryList("old" + std::string(3, kZ)), rounds_(rounds) {}
    figures::EndLock try_lock_end() override {
      held_ = true;
      return figures::EndLock::held;
    }
    // Holding the end: one look settles its last byte, then each round
    // looks, and checks the size again before its cut.
    SystemError size(std::optional<unsigned long long>& size) override {
      if (held_ && ++looks_ >= 3 && looks_ % 2 == 1 && (looks_ - 3) / 2 < rounds_) contents += kZ;
      return MemoryList::size(size);
    }
    int rounds_, looks_ = 0;
    bool held_ = false;
  };
  for (int rounds : {1, figures::kEndMarkRounds - 1}) {
    SCOPED_TRACE(rounds);
    MovingRounds list(rounds);
    MemorySource source("a\n", 64);
    EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::nothing);
    EXPECT_EQ(list.contents, "old\r\na\r\n");
  }
  MovingRounds list(figures::kEndMarkRounds);
  MemorySource source("a\n", 64);
  EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::end_unsettled);
  EXPECT_EQ(list.contents.find("a\r\n"), std::string::npos) << "appended behind marks";
}

// Shorter between the look at its size and the read of its last byte, at
// each such look in turn: the byte read says nothing about that size.
TEST(ListEnd, ShortenedBetweenItsSizeAndItsLastByte) {
  struct ShrinkingUnderARead final : public MemoryList {
    ShrinkingUnderARead(std::string old, int at) : MemoryList(std::move(old)), at_(at) {}
    SystemError read_at(std::span<char> into, unsigned long long offset, std::size_t& got) override {
      if (into.size() == 1 && reads++ == at_ && contents.back() == kZ) contents.pop_back();
      return MemoryList::read_at(into, offset, got);
    }
    int reads = 0;
    int at_;
  };
  for (int at = 0; at < 6; ++at) {
    SCOPED_TRACE("shortened under one-byte read " + std::to_string(at));
    ShrinkingUnderARead list("old\r\n" + std::string(3, kZ), at);
    MemorySource source("a\n", 64);
    EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::nothing);
    EXPECT_EQ(list.contents, "old\r\na\r\n");
  }
}

TEST(ListEnd, ACutThatFailsAddsNothing) {
  MovingList list("old" + std::string(2, kZ), [](std::string&, int) {});
  list.fail_cut = true;
  MemorySource source("a\n", 64);
  const CopyResult result = copy(source, list);
  EXPECT_EQ(result.failed, CopyResult::Failed::writing);
  EXPECT_EQ(result.error.code, static_cast<unsigned long>(EPERM));
  EXPECT_TRUE(result.end_marks_kept);
  EXPECT_EQ(list.contents, "old" + std::string(2, kZ));
}

// A stop before the cut leaves the marks; so does a stop during the count.
TEST(ListEnd, AStopBeforeTheCutLeavesTheMarks) {
  struct Stopping final : public MemoryList {
    using MemoryList::MemoryList;
    bool stopping() override { return true; }
  } list("old" + std::string(2, kZ));
  MemorySource source("a\n", 64);
  EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::stopped);
  EXPECT_EQ(list.contents, "old" + std::string(2, kZ));
}

// Only part of an append lands: the part is taken back while it is the
// list's end, holding the end; it stays where another program appended
// after it. A run that cannot have the end (another run of ours stalled
// inside its cut, say) appends nothing, so leaves no part either.
TEST(ListEnd, PartOfAFailedAppendTakenBackOnlyWhileItIsTheEnd) {
  struct ShortList final : public MemoryList {
    ShortList(std::string other, figures::EndLock lock) : MemoryList("old\r\n"), other_(other), lock_(lock) {}
    SystemError append(std::string_view data, std::size_t& landed) override {
      MemoryList::append(data.substr(0, 2), landed);
      contents += other_;
      return {};
    }
    figures::EndLock try_lock_end() override { return lock_; }
    std::string other_;
    figures::EndLock lock_;
  };
  struct Case {
    std::string name, other;
    figures::EndLock lock;
    figures::PartialLine partial;
    std::string expected;
    CopyResult::Failed failed = CopyResult::Failed::writing;
  };
  const Case cases[] = {
      {"StillTheEnd", "", figures::EndLock::held, figures::PartialLine::none, "old\r\n"},
      {"NoLocksToBeHad", "", figures::EndLock::unsupported, figures::PartialLine::none, "old\r\n"},
      {"OtherDataAfterIt", "x\r\n", figures::EndLock::held, figures::PartialLine::before_other_data,
       "old\r\nli"
       "x\r\n"},
      {"EndHeldByAStalledRunOfOurs", "", figures::EndLock::busy, figures::PartialLine::none, "old\r\n",
       CopyResult::Failed::end_lock_timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShortList list(c.other, c.lock);
    MemorySource source("line\n", 64);
    const CopyResult result = copy(source, list);
    EXPECT_EQ(result.failed, c.failed);
    if (c.failed == CopyResult::Failed::writing) {
      EXPECT_EQ(result.error.code, static_cast<unsigned long>(ENOSPC));
    }
    EXPECT_EQ(result.partial, c.partial);
    EXPECT_EQ(list.contents, c.expected);
  }
}

// Another program cuts the list between two of our lines, back to where our
// first one ended, or by a single byte: the first and the last line may stay
// in place, but the list became shorter than what we appended, and the run
// stops there.
TEST(ListEnd, AListCutBetweenOurLinesStopsTheRun) {
  struct CutAfterSecond final : public MemoryList {
    CutAfterSecond(std::size_t cut_by) : MemoryList("old\r\n"), cut_by_(cut_by) {}
    SystemError append(std::string_view data, std::size_t& landed) override {
      MemoryList::append(data, landed);
      if (++appends == 2) contents.resize(contents.size() - std::min(cut_by_, data.size()));
      return {};
    }
    std::size_t cut_by_;
    int appends = 0;
  };
  for (std::size_t cut_by : {std::size_t{1}, std::string::npos})
    for (std::size_t chunk : {std::size_t{2}, figures::kReadBlockSize}) {
      SCOPED_TRACE("cut by " + std::to_string(cut_by) + ", chunk " + std::to_string(chunk));
      CutAfterSecond list(cut_by);
      MemorySource source("a\nb\nc\n", chunk);
      EXPECT_EQ(copy(source, list).failed, CopyResult::Failed::shortened);
      EXPECT_LE(list.appends, 3) << "appended on after the block that showed the cut";
    }
}

// A list with no size (a device such as /dev/null) keeps nothing to find
// again, whatever its position says.
TEST(ListEnd, ADeviceIsNeverShortened) {
  struct Device final : public MemoryList {
    SystemError size(std::optional<unsigned long long>& size) override {
      size.reset();
      return {};
    }
    SystemError append(std::string_view data, std::size_t& landed) override {
      landed = data.size();
      return {};
    }
  } list;
  for (std::size_t chunk : {std::size_t{2}, figures::kReadBlockSize}) {
    MemorySource source("a\nb\nc\n", chunk);
    const CopyResult result = copy(source, list);
    EXPECT_EQ(result.failed, CopyResult::Failed::nothing);
    figures::LinesKept kept = figures::LinesKept::shortened;
    EXPECT_FALSE(figures::lines_kept(list, list, result.first.text(), result.first.end, result.last.text(), kept));
    EXPECT_EQ(kept, figures::LinesKept::yes);
  }
}

// Once the run is over: its first and last lines must be where they went in
// the file the path names now, or the run's success would be a lie. An
// editor's copy saved over the list holds them there; a list caught in the
// middle of another program's rewrite is watched a while.
TEST(ListEnd, LinesKeptOnlyWhereTheFirstAndLastAreInTheFileNamedNow) {
  struct Case {
    std::string name;
    std::function<void(MemoryList&)> change;
    figures::LinesKept kept;
    // Pauses until a rewrite in progress ends; the watch's length, or none.
    int rewritten_after = 0;
  };
  using figures::LinesKept;
  const auto copy_saved = [](MemoryList& l) { l.named = l.contents; };
  const Case cases[] = {
      {"Untouched", [](MemoryList&) {}, LinesKept::yes},
      {"OthersAppendedAfter", [](MemoryList& l) { l.contents += "other\r\n"; }, LinesKept::yes},
      {"ReplacedByACopyHoldingThem", copy_saved, LinesKept::yes},
      {"ReplacedByACopyWithMoreAfter", [](MemoryList& l) { l.named = l.contents + "more\r\n"; }, LinesKept::yes},
      {"ReplacedByACopyLackingTheLast", [](MemoryList& l) { l.named = l.contents.substr(0, 8); }, LinesKept::replaced},
      {"ReplacedByACopyLackingTheFirst", [](MemoryList& l) { l.named = "old\r\nz\r\nb\r\n"; }, LinesKept::replaced},
      {"Removed", [](MemoryList& l) { l.named = ""; }, LinesKept::replaced},
      {"Truncated", [](MemoryList& l) { l.contents.clear(); }, LinesKept::shortened},
      {"CutBelowTheLastLine", [](MemoryList& l) { l.contents.resize(l.contents.size() - 1); }, LinesKept::shortened},
      {"LastLineOverwrittenInPlace", [](MemoryList& l) { l.contents.replace(l.contents.size() - 3, 1, "w"); },
       LinesKept::shortened},
      {"RewrittenInPlaceLonger", [](MemoryList& l) { l.contents = std::string(l.contents.size() + 5, 'w'); },
       LinesKept::shortened},
      // Later lines of ours landed where the first ones were cut away.
      {"TruncatedThenGrownByLaterLines", [](MemoryList& l) { l.contents = "old\r\nz\r\nb\r\n"; }, LinesKept::shortened},
      {"RewrittenInPlaceMeanwhile", [](MemoryList& l) { l.contents.clear(); }, LinesKept::yes, 40},
      {"RewrittenInPlaceTooLate", [](MemoryList& l) { l.contents.clear(); }, LinesKept::shortened,
       static_cast<int>(figures::kSettleWait.count()) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Rewritten final : public MemoryList {
      using MemoryList::MemoryList;
      bool pause() override {
        if (++pauses == rewritten_after) contents = saved;
        return MemoryList::pause();
      }
      std::string saved;
      int pauses = 0, rewritten_after = 0;
    } list("old\r\n");
    MemorySource source("a\nb\n", 64);
    const CopyResult result = copy(source, list);
    ASSERT_EQ(result.failed, CopyResult::Failed::nothing);
    list.saved = list.contents;
    list.rewritten_after = c.rewritten_after;
    c.change(list);
    figures::LinesKept kept = LinesKept::yes;
    EXPECT_FALSE(figures::lines_kept(list, list, result.first.text(), result.first.end, result.last.text(), kept));
    EXPECT_EQ(kept, c.kept);
    EXPECT_LE(list.pauses, figures::kSettleWait.count()) << "the watch has a bound";
  }
}

}  // namespace
