// The list changed under a run: by another run of ours stalled inside its
// cut, or by another program shortening, truncating or replacing it. Status
// 0 still means every line of the run is in the file the path names, where
// readers see it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

// A run past its first line (its group file a FIFO, its next lines late)
// appends them only holding the end: while another run is stalled inside
// its cut of a Ctrl-Z another program left, they wait, and the cut, sized
// before them, takes none of them.
TEST(StallInsideTheCut, LaterLinesOfAnotherRunWaitForIt) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  signal(SIGPIPE, SIG_IGN);
  Pack cutting, feeding;
  write_file(cutting.group(), "a1\na2\n");
  write_file(cutting.list(), "old\r\n");
  ASSERT_EQ(mkfifo(feeding.group().c_str(), 0600), 0) << std::strerror(errno);
  fs::remove(feeding.list());
  fs::create_symlink(cutting.list(), feeding.list());

  Started fed(feeding);
  Fd writer(open_fifo_writer(feeding.group()));
  ASSERT_GE(writer.get(), 0) << "the program never opened its group file";
  feed(writer.get(), "b1\n");
  ASSERT_EQ(wait_for_list(cutting, 9), "old\r\nb1\r\n");
  wait_until_blocked(fed.pid());
  {
    // A text-mode copy tool's line.
    std::ofstream other(cutting.list(), std::ios::binary | std::ios::app);
    other << "X1\x1a";
  }
  Started stalled(cutting, {.prefix = with_faults({"FIGURES_FAULT_TRUNCATE_STALL_MS=2500"})});
  wait_until_blocked(stalled.pid());
  ASSERT_EQ(read_file(cutting.list()), "old\r\nb1\r\nX1\x1a") << "the run cut before its stall";
  feed(writer.get(), "b2\nb3\nb4\nb5\n");
  writer.reset();

  expect_success(stalled.wait());
  expect_success(fed.wait());
  EXPECT_EQ(read_file(cutting.list()), "old\r\nb1\r\nX1\r\na1\r\na2\r\nb2\r\nb3\r\nb4\r\nb5\r\n")
      << "the stalled cut took the other run's later lines";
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
// it, or the list written again in place), truncates it, or moves the
// folder that holds it, while a run appends. Where the file the path names
// afterwards holds every line where it went, the run succeeds; where the
// run's later lines went to a file nobody will read again, or landed where
// the earlier ones were cut away, status 1, with a message that says which
// and warns against running again; nothing appended twice.
class ListReplacedOrShortened : public testing::TestWithParam<Target> {};

TEST_P(ListReplacedOrShortened, DuringARunFailsItOnlyWhereLinesAreMissing) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  if (GetParam().name == "Wine32") GTEST_SKIP() << "the shim is a 64-bit library; the 64-bit build runs this";
  const std::string all = "old\r\nl0\r\nl1\r\nl2\r\nl3\r\n";
  const std::string look_first = "; look at the list before running again: a second run adds every line again";
  struct Case {
    std::string change, message, list;
  };
  const std::string kReplaced =
      "another program replaced or removed it during the run, and the lines added are not all in the file it names "
      "now" +
      look_first;
  const Case cases[] = {
      {"2:replace", kReplaced, "old\r\nl0\r\nl1\r\n"},
      {"2:truncate", "another program shortened it during the run, so lines added may be lost" + look_first,
       "l2\r\nl3\r\n"},
      // Saved after the last line, as mostly during the flush: the copy holds them all.
      {"4:replace", "", all},
      {"4:rewrite", "", all},
      {"2:rewrite", "", all},
      {"2:move-folder", "", all},
      // Natively the current folder moves with it, and the path would name
      // a list beside it; under Wine it keeps its old name.
      {"2:move-installer", "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Pack pack;
    write_file(pack.group(), "l0\nl1\nl2\nl3\n");
    write_file(pack.list(), "old\r\n");

    const RunResult result = pack.run(GetParam(), {}, with_faults({"FIGURES_FAULT_AFTER_WRITE=" + c.change}));
    const fs::path moved = pack.root().string() + ".moved", installer = pack.root().string() + ".installer";
    if (fs::exists(moved)) fs::rename(moved, pack.root());
    if (fs::exists(installer)) fs::rename(installer, pack.installer());

    // Wine looks a relative path up by its current folder's old name, and
    // gives a program no way to learn the new one (Windows refuses the
    // rename): the list the path names is gone.
    if (c.change == "2:move-folder" && !GetParam().native) {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, "append-figures: ../figure_list.txt: " + kReplaced + "\r\n");
    } else if (c.message.empty()) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.exit_status, 1);
      // A Windows program ends its message with CR LF.
      EXPECT_EQ(result.err, "append-figures: ../figure_list.txt: " + c.message + (GetParam().native ? "\n" : "\r\n"));
    }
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
