// Lists the program may not write, and writes that fail part-way: a file
// size limit inside a line or on a line boundary, a full device. Only whole
// lines may stay, and the failure is reported.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

// A list the user may not write.

struct AccessCase {
  std::string name;
  bool list_exists;
  fs::perms list_mode;
  fs::perms root_mode;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class NoWriteAccess : public testing::TestWithParam<AccessCase> {};

constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kReadable = kReadOnly | fs::perms::owner_write;
constexpr fs::perms kSearchable =
    kReadOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;  // 0555

TEST_P(NoWriteAccess, ListStaysAsItWas) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the program as another user";
  }
  const AccessCase& c = GetParam();
  Pack pack;
  write_file(pack.group(), "a\nb\n");
  fs::permissions(pack.group(), kReadable);
  fs::permissions(pack.installer(), kSearchable | fs::perms::owner_write);
  if (c.list_exists) {
    write_file(pack.list(), "old\r\n");
    fs::permissions(pack.list(), c.list_mode);
  }
  fs::permissions(pack.root(), c.root_mode);

  RunResult result = run(pack, {.as_nobody = true});

  expect_list_failure(result, EACCES);
  EXPECT_EQ(fs::exists(pack.list()), c.list_exists);
  if (c.list_exists) {
    EXPECT_EQ(read_file(pack.list()), "old\r\n");
  }
  EXPECT_EQ(read_file(pack.group()), "a\nb\n");
}

INSTANTIATE_TEST_SUITE_P(AsNobody, NoWriteAccess,
                         testing::Values(AccessCase{"ReadOnlyList", true, kReadOnly,
                                                    kSearchable | fs::perms::owner_write},
                                         AccessCase{"MissingListInReadOnlyFolder", false, kReadOnly, kSearchable}),
                         [](const auto& info) { return info.param.name; });

// A list the user may write but not read is still appended to. Its end
// cannot be seen, so an unended list gets no line end before our lines.
TEST(WriteOnlyList, LinesAreAppended) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the program as another user";
  }
  struct Case {
    std::string name, old_list, expected_list;
  };
  const Case cases[] = {
      {"EndedList", "old\r\n", "old\r\na\r\nb\r\n"},
      {"UnendedList", "old", "olda\r\nb\r\n"},
  };
  constexpr fs::perms kWriteOnly = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pack pack;
    write_file(pack.group(), "a\nb\n");
    fs::permissions(pack.group(), kReadable);
    fs::permissions(pack.installer(), kSearchable | fs::perms::owner_write);
    write_file(pack.list(), c.old_list);
    fs::permissions(pack.list(), kWriteOnly);
    fs::permissions(pack.root(), kSearchable | fs::perms::owner_write);

    expect_success(run(pack, {.as_nobody = true}));
    EXPECT_EQ(read_file(pack.list()), c.expected_list);
    EXPECT_EQ(fs::status(pack.list()).permissions(), kWriteOnly);
  }
}

// ---------------------------------------------------------------------------
// Writes that fail part-way: a file size limit falling inside a line or on a
// line boundary. Only whole lines may stay, and none after the failure.

struct SizeLimitCase {
  std::string name;
  bool old_list_ended;
  // The limit: where the first `whole_writes` lines end, moved by `shift`.
  std::size_t whole_writes;
  std::ptrdiff_t shift;
};

void PrintTo(const SizeLimitCase& c, std::ostream* os) { *os << c.name; }

// Runs on every build: under Wine the limit makes WriteFile come back short,
// which takes the Windows program down the same roll-back path.
class FileSizeLimit : public testing::TestWithParam<std::tuple<Target, SizeLimitCase>> {};

TEST_P(FileSizeLimit, OnlyWholeLinesStay) {
  const Target& target = std::get<0>(GetParam());
  const SizeLimitCase& c = std::get<1>(GetParam());
  // Long enough for the limit to stay clear of the one-line message on
  // standard error, which the limit covers too.
  const std::string old = std::string(118, 'o') + (c.old_list_ended ? "\r\n" : "oo");
  const std::string group = "alpha\n\nbravo charlie\r\n" + std::string(300, 'x') + "\ndelta";
  // What a full run appends, one write per line.
  std::vector<std::string> writes = {
      "alpha\r\n", "\r\n", "bravo charlie\r\n", std::string(254, 'x') + "\r\n", std::string(46, 'x') + "\r\n",
      "delta\r\n"};
  if (!c.old_list_ended) writes.front() = "\r\n" + writes.front();

  std::size_t limit = old.size();
  for (std::size_t i = 0; i < c.whole_writes; ++i) limit += writes[i].size();
  limit = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(limit) + c.shift);
  std::string expected = old;
  std::size_t fitted = 0;
  while (fitted < writes.size() && expected.size() + writes[fitted].size() <= limit) expected += writes[fitted++];

  Pack pack;
  write_file(pack.group(), group);
  write_file(pack.list(), old);
  Launch how{.target = &target, .file_size_limit = limit};
  // Wine cannot ignore the signal for the Windows program; whoever sets the
  // limit for it must.
  if (!target.native) how.ignored_signals = {SIGXFSZ};
  RunResult result = run(pack, how);

  if (fitted == writes.size()) {
    expect_success(result);
  } else if (target.native) {
    // A write cut short at the limit is reported as the limit, not as a full disk.
    expect_list_failure(result, EFBIG);
  } else {
    // Under Wine the host's limit cuts a write that began below it short
    // with no error, and the disk has room: the file size limit's reason,
    // in Windows' words. One that begins at the limit fails with Wine's own
    // error for the call.
    EXPECT_EQ(result.exit_status, 1);
    if (expected.size() < limit) {
      static std::map<std::string, std::string> too_large;
      if (!too_large.contains(target.name)) {
        too_large[target.name] = system_message(target, {}, 223);  // ERROR_FILE_TOO_LARGE
      }
      EXPECT_EQ(result.err, "append-figures: ../figure_list.txt: " + too_large[target.name] + "\r\n");
    } else {
      EXPECT_TRUE(std::regex_match(result.err, std::regex(R"(append-figures: \.\./figure_list\.txt: [^\r\n]+\r\n)")))
          << "stderr: " << result.err;
    }
  }
  EXPECT_EQ(read_file(pack.list()), expected);
  EXPECT_EQ(read_file(pack.group()), group);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSizeLimit,
    testing::Combine(
        testing::ValuesIn(available_targets()),
        testing::Values(SizeLimitCase{"BelowTheOldList", true, 0, -40}, SizeLimitCase{"AtTheOldListsEnd", true, 0, 0},
                        SizeLimitCase{"InsideTheFirstLine", true, 0, 3}, SizeLimitCase{"InsideALaterLine", true, 2, 5},
                        SizeLimitCase{"OnALaterLinesEnd", true, 2, 0}, SizeLimitCase{"InsideAFullPiece", true, 3, 100},
                        SizeLimitCase{"InsideTheLastPieceOfALongLine", true, 4, 10},
                        SizeLimitCase{"JustBeforeTheLastLineEnds", true, 6, -1},
                        SizeLimitCase{"ExactlyTheFullList", true, 6, 0},
                        SizeLimitCase{"UnendedOldListInsideAddedLineEnd", false, 0, 1},
                        SizeLimitCase{"UnendedOldListInsideFirstLine", false, 0, 4},
                        SizeLimitCase{"UnendedOldListOnFirstLinesEnd", false, 1, 0})),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// Another program appends right after our write was cut short: our part can
// no longer be taken back without its line, so both stay, and the failure is
// still reported.
TEST(ShortWrite, ALineAppendedAfterOurPartIsNotTakenBack) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Pack pack;
  write_file(pack.group(), "alpha\nbravo\n");
  write_file(pack.list(), "old\r\n");

  RunResult result = pack.run(available_targets().front(), {}, with_faults({"FIGURES_FAULT_FOREIGN_LINE=foreign\n"}));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "append-figures: ../figure_list.txt: "s + std::strerror(ENOSPC) +
                            "\nappend-figures: ../figure_list.txt: a partly written line remains, followed by "
                            "another program's data\n");
  // The first half of "alpha\r\n", then the other program's line.
  EXPECT_EQ(read_file(pack.list()), "old\r\nalpforeign\n");
}

// A part that can't be taken back (an append-only list, say) stays at the
// end, and the run says so beside the write's own failure.
TEST(ShortWrite, APartThatCannotBeTakenBackIsReported) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Pack pack;
  // The limit leaves room for the messages, which go to a file too.
  write_file(pack.group(), std::string(250, 'x') + "\n" + std::string(250, 'y') + "\n");
  write_file(pack.list(), "old\r\n");
  std::vector<std::string> limited = {"prlimit", "--fsize=300"};
  for (const std::string& word : with_faults({"FIGURES_FAULT_TRUNCATE_ERRNO="s + std::to_string(EPERM)})) {
    limited.push_back(word);
  }

  RunResult result = pack.run(available_targets().front(), {}, limited);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "append-figures: ../figure_list.txt: "s + std::strerror(EFBIG) +
                            "\nappend-figures: ../figure_list.txt: a partly written line remains at its end\n");
  EXPECT_EQ(read_file(pack.list()), "old\r\n" + std::string(250, 'x') + "\r\n" + std::string(43, 'y'));
}

// A trailing Ctrl-Z that cannot be taken off (an append-only list): nothing
// is added where no reader would see it, and the run says why.
TEST(CtrlZEnd, OneThatCannotBeTakenOffIsReportedAndNothingAdded) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Pack pack;
  write_file(pack.group(), "a\n");
  write_file(pack.list(), "old\x1a");

  RunResult result = pack.run(available_targets().front(), {},
                              with_faults({"FIGURES_FAULT_TRUNCATE_ERRNO="s + std::to_string(EPERM)}));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "append-figures: ../figure_list.txt: "s + std::strerror(EPERM) +
                            "\nappend-figures: ../figure_list.txt: it ends in Ctrl-Z, which could not be taken off, "
                            "so nothing was added\n");
  EXPECT_EQ(read_file(pack.list()), "old\x1a");
}

// A stop while the run waits for the end: the list stays as it was, its
// trailing Ctrl-Z included.
TEST(CtrlZEnd, AStoppedRunLeavesItInPlace) {
  Pack pack;
  write_file(pack.group(), "a\n");
  write_file(pack.list(), "old\x1a");
  Fd holder(open(pack.list().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(hold_end_lock(holder));

  Started started(pack);
  wait_until_blocked(started.pid());
  kill(started.pid(), SIGTERM);
  RunResult result = started.wait();

  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(read_file(pack.list()), "old\x1a");
}

// Another program appends while the list's trailing Ctrl-Z is looked at,
// before and after the end is held, and after the run of marks is read just
// before the cut: the mark is then no longer the end, so nothing is cut and
// the other program's line stays. On the Windows build too, the shim
// preloaded into the Wine process, whose reads up to the list's end are the
// program's looks at it.
class CtrlZEndMeanwhile : public testing::TestWithParam<Target> {};

TEST_P(CtrlZEndMeanwhile, ALineAppendedIsKept) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  if (GetParam().name == "Wine32") GTEST_SKIP() << "the shim is a 64-bit library; the 64-bit build runs this";
  for (int look : {1, 2, 3}) {
    Pack pack;
    write_file(pack.group(), "a\n");
    write_file(pack.list(), "old\x1a");

    RunResult result = pack.run(
        GetParam(), {}, with_faults({"FIGURES_FAULT_FOREIGN_AFTER_READ="s + std::to_string(look) + ":other\n"}));

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(read_file(pack.list()), "old\x1aother\na\r\n") << "foreign line after look " << look;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, CtrlZEndMeanwhile, testing::ValuesIn(available_targets()),
                         [](const auto& info) { return info.param.name; });

// Too few descriptors for what the run needs: it fails before its first
// line, so that running it again adds no line twice. A new list's folder,
// flushed at the end, is one of them.
TEST(DescriptorLimit, FailsBeforeTheFirstLine) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime opens descriptors of its own";
  struct Case {
    std::string name;
    rlim_t limit;
    bool list_exists;
    int status;
    std::string list;  // after the run; empty: not there
  };
  // A new list is not even created when its folder cannot be had: its name
  // would stay unflushed behind a later run's status 0.
  const Case cases[] = {
      {"NoneLeftForTheNewListsFolder", 5, false, 1, ""},
      {"NoneLeftForTheList", 4, false, 1, ""},
      {"EnoughForAnExistingList", 5, true, 0, "old\r\na\r\nb\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pack pack;
    write_file(pack.group(), "a\nb\n");
    if (c.list_exists) write_file(pack.list(), "old\r\n");

    RunResult result = run(pack, {.descriptor_limit = c.limit});

    if (c.status == 0) {
      expect_success(result);
    } else {
      expect_list_failure(result, EMFILE);
    }
    EXPECT_EQ(list_now(pack), c.list) << "no line may be appended";
    EXPECT_EQ(fs::exists(pack.list()), c.list_exists || c.status == 0) << "a list left behind";
  }
}

// However little address space a run has, it never ends by abort: it either
// cannot start at all (the loader says so), or it appends every line, or it
// says it ran out of memory and leaves only whole lines.
TEST(AddressSpaceLimit, NeverEndsByAbort) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime reserves far more address space than any limit here";
  const NumberedLines lines = numbered_lines("", 2000, 100);
  bool appended = false;
  for (rlim_t limit = 3u << 20; limit <= 12u << 20; limit += 128u << 10) {
    SCOPED_TRACE("limit " + std::to_string(limit >> 10) + " KiB");
    Pack pack;
    write_file(pack.group(), lines.group);

    RunResult result = run(pack, {.address_space_limit = limit});

    ASSERT_EQ(result.signal, 0) << result.err;
    if (result.exit_status == 127) {
      EXPECT_NE(result.err.find("error while loading shared libraries"), std::string::npos) << result.err;
    } else if (result.exit_status == 1) {
      EXPECT_EQ(result.err, "append-figures: out of memory\n");
      EXPECT_TRUE(lines.is_whole_prefix(list_now(pack)));
    } else {
      expect_success(result);
      EXPECT_EQ(list_now(pack), lines.expected);
      appended = true;
    }
  }
  EXPECT_TRUE(appended) << "no limit let the run through";
}

// Natively a run that gave up waiting for the end may cut the marks and add
// its line while the holder is stalled after counting them; a line of ours
// as long as the marks leaves the size as the holder saw it. The holder must
// not cut that line away.
TEST(CtrlZEnd, ALineOfARunThatWentOnAloneIsNotCutAway) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Pack pack;
  write_file(pack.group(), "a\n");
  write_file(pack.list(), "old\x1a\x1a\x1a\x1a\x1a\x1a");

  // The third read of the list's end is the count of the marks.
  RunResult result =
      pack.run(available_targets().front(), {}, with_faults({"FIGURES_FAULT_REPLACE_END_AFTER_READ=3:\r\nB1\r\n"}));

  expect_success(result);
  EXPECT_EQ(read_file(pack.list()), "old\r\nB1\r\na\r\n");
}

// A stop that comes once the trailing Ctrl-Z marks are counted, before the
// cut: the marks stay, and nothing is written.
TEST(CtrlZEnd, AStopBeforeTheCutLeavesTheMarks) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Pack pack;
  write_file(pack.group(), "a\n");
  const std::string old = "old\n" + std::string(3, '\x1a');
  write_file(pack.list(), old);

  // The first two looks at the end are before the end is held, the third
  // counts the marks.
  RunResult result = pack.run(available_targets().front(), {},
                              with_faults({"FIGURES_FAULT_STOP_AFTER_READ=3:"s + std::to_string(SIGTERM)}));

  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(pack.list()), old);
}

TEST(FullDevice, ListLinkedToDevFull) {
  Pack pack;
  write_file(pack.group(), "a\nb\n");
  fs::create_symlink("/dev/full", pack.list());

  RunResult result = run(pack);

  expect_list_failure(result, ENOSPC);
  EXPECT_TRUE(fs::is_symlink(pack.list()));
  EXPECT_EQ(fs::read_symlink(pack.list()), "/dev/full");
  EXPECT_EQ(read_file(pack.group()), "a\nb\n");
}

}  // namespace
