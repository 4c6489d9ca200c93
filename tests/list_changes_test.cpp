// The list changed under a run: by another run of ours stalled inside its
// cut, or by another program shortening, truncating or replacing it. Status
// 0 still means every line of the run is in the file the path names, where
// readers see it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

// A run stalled between its last look at the list's size and its cut of the
// trailing Ctrl-Z holds the end: another run waits for it rather than cut
// and append alone, whose lines the stalled cut would then take.
TEST(StallInsideTheCut, AnotherRunWaitsAndLosesNothing) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Pack first, second;
  write_file(first.group(), "a\n");
  const NumberedLines lines = numbered_lines("old\r\na\r\n", 5000, 20);
  write_file(second.group(), lines.group);
  fs::remove(second.list());
  write_file(first.list(), "old\r\n\x1a");
  fs::create_symlink(first.list(), second.list());

  Started stalled(first, {.prefix = with_faults({"FIGURES_FAULT_TRUNCATE_STALL_MS=2500"})});
  wait_until_blocked(stalled.pid());
  ASSERT_EQ(read_file(first.list()), "old\r\n\x1a") << "the first run cut before its stall";
  const RunResult other = run(second);
  const RunResult result = stalled.wait();

  expect_success(result);
  expect_success(other);
  EXPECT_EQ(read_file(first.list()), lines.expected) << "the stalled cut took the other run's lines, or it cut alone";
}

// Another program shortens the list while a run counts its trailing run of
// Ctrl-Z, after each of the run's looks at the end in turn: the count is
// taken again, and the new line never lands behind a mark that stays.
class ListShortenedWhileCounted : public testing::TestWithParam<Target> {};

TEST_P(ListShortenedWhileCounted, NoLineBehindAMark) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  if (GetParam().name == "Wine32") GTEST_SKIP() << "the shim is a 64-bit library; the 64-bit build runs this";
  const std::string marks(200'000, '\x1a');
  for (int look = 1; look <= 8; ++look) {
    SCOPED_TRACE("shortened after look " + std::to_string(look));
    Pack pack;
    write_file(pack.group(), "a\n");
    write_file(pack.list(), "old\r\n" + marks);

    const RunResult result =
        pack.run(GetParam(), {}, with_faults({"FIGURES_FAULT_SHRINK_AFTER_READ="s + std::to_string(look) + ":1000"}));

    const std::string list = read_file(pack.list());
    if (result.exit_status == 0) {
      EXPECT_EQ(list, "old\r\na\r\n");
    } else {
      EXPECT_EQ(list.find("a\r\n"), std::string::npos) << "a line behind the marks";
    }
    EXPECT_EQ(list.find("\x1a"
                        "a"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ListShortenedWhileCounted, testing::ValuesIn(available_targets()),
                         [](const auto& info) { return info.param.name; });

// Another program saves the list as an editor does (a copy renamed over
// it), or truncates it, while a run appends: the run's later lines go to a
// file nobody will read again, or land where the earlier ones were cut
// away. Status 1, with a message that says which; nothing appended twice.
class ListReplacedOrShortened : public testing::TestWithParam<Target> {};

TEST_P(ListReplacedOrShortened, DuringARunFailsIt) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  if (GetParam().name == "Wine32") GTEST_SKIP() << "the shim is a 64-bit library; the 64-bit build runs this";
  struct Case {
    std::string change, message, list;
  };
  const Case cases[] = {
      {"replace",
       "another program replaced or removed it during the run; the lines added went to the file it named "
       "before",
       "old\r\nl0\r\nl1\r\n"},
      {"truncate", "another program shortened it during the run; lines added may be lost", "l2\r\nl3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Pack pack;
    write_file(pack.group(), "l0\nl1\nl2\nl3\n");
    write_file(pack.list(), "old\r\n");

    const RunResult result = pack.run(GetParam(), {}, with_faults({"FIGURES_FAULT_AFTER_WRITE=2:" + c.change}));

    EXPECT_EQ(result.exit_status, 1);
    // A Windows program ends its message with CR LF.
    EXPECT_EQ(result.err, "append-figures: ../figure_list.txt: " + c.message + (GetParam().native ? "\n" : "\r\n"));
    EXPECT_EQ(read_file(pack.list()), c.list);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ListReplacedOrShortened, testing::ValuesIn(available_targets()),
                         [](const auto& info) { return info.param.name; });

// A folder the run may write into but not read: the new list's name could
// never be flushed there, so the list is not even created.
TEST(NewListsFolder, UnreadableFailsBeforeTheListIsMade) {
  Pack pack;
  write_file(pack.group(), "a\n");
  fs::remove(pack.list());
  ASSERT_EQ(chown(pack.root().c_str(), kNobody, kNobody), 0);
  fs::permissions(pack.root(), fs::perms(0333));

  const RunResult result = run(pack, {.as_nobody = true});
  fs::permissions(pack.root(), fs::perms(0755));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "append-figures: ../figure_list.txt: "s + std::strerror(EACCES) + "\n");
  EXPECT_FALSE(fs::exists(pack.list()));
}

}  // namespace
