// Status 0 means the lines are on the disk: one flush of the list after its
// last line and before it is closed, its folder flushed too when the run
// created it, and nothing flushed when nothing was appended. A flush that
// fails is a failure of the list; a stopped run flushes and says nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

bool have_strace() { return std::system("command -v strace >/dev/null 2>&1") == 0; }

// Runs the native build under strace, after `prefix` (faults to preload, say).
RunResult run_traced(const Pack& pack, const fs::path& trace, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> words;
  // LeakSanitizer cannot work under a tracer.
  if (kSanitized) {
    const char* options = std::getenv("ASAN_OPTIONS");
    words = {"env", "ASAN_OPTIONS="s + (options ? options + ":"s : "") + "detect_leaks=0"};
  }
  for (const char* word : {"strace", "-f", "-y", "-e", "trace=write,fdatasync,fsync,close", "-o"}) {
    words.push_back(word);
  }
  words.push_back(trace.string());
  words.insert(words.end(), prefix.begin(), prefix.end());
  return pack.run(available_targets().front(), {}, words);
}

// What the trace shows done to the list and to other files.
struct Flushes {
  std::size_t list_writes = 0;
  std::size_t list_syncs = 0;
  // The one flush of the list came after its last write and before its close.
  bool list_sync_in_place = false;
  std::size_t folder_syncs = 0;
  std::size_t other_syncs = 0;
};

// `folder` is the one expected to be flushed, if any.
Flushes flushes_in(const fs::path& trace, const Pack& pack, const fs::path& folder_flushed) {
  const fs::path list = fs::canonical(pack.list()), folder = fs::canonical(folder_flushed);
  // "PID name(FD</path>, ..." as strace -f -y writes a call on a descriptor.
  const std::regex call(R"(^(?:\d+ +)?(\w+)\(\d+<([^>]*)>)");
  Flushes seen;
  bool written = false, synced = false, closed = false;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    const std::string name = m[1];
    const bool sync = name == "fdatasync" || name == "fsync";
    if (fs::path(m[2].str()) == list) {
      if (name == "write") {
        ++seen.list_writes;
        written = true;
        synced = false;
      } else if (sync) {
        ++seen.list_syncs;
        synced = written && !closed;
      } else if (name == "close") {
        closed = true;
        seen.list_sync_in_place = synced;
      }
    } else if (sync) {
      ++(fs::path(m[2].str()) == folder ? seen.folder_syncs : seen.other_syncs);
    }
  }
  return seen;
}

struct TraceCase {
  std::string name;
  bool list_exists;
  std::string group;
  std::size_t lines;
  bool folder_flushed;
  // The list a symbolic link to this missing file, made from the pack's root,
  // the links at its folder level written as they are, so that the new file
  // lands in "elsewhere" only by following them from their own folders.
  std::vector<std::pair<std::string, std::string>> links = {};
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class FlushTrace : public testing::TestWithParam<TraceCase> {};

TEST_P(FlushTrace, OnceAfterTheLastLineAndBeforeTheClose) {
  if (!have_strace()) GTEST_SKIP() << "strace is missing";
  const TraceCase& c = GetParam();
  Pack pack;
  write_file(pack.group(), c.group);
  if (c.list_exists) write_file(pack.list(), "old\r\n");
  fs::create_directory(pack.root() / "elsewhere");
  for (const auto& [link, target] : c.links) {
    fs::create_symlink(target == "absolute" ? pack.root() / "elsewhere" / "new.txt" : fs::path(target),
                       pack.root() / link);
  }
  const fs::path trace = pack.root() / "trace";

  expect_success(run_traced(pack, trace));

  const Flushes seen = flushes_in(trace, pack, c.links.empty() ? pack.root() : pack.root() / "elsewhere");
  EXPECT_EQ(seen.list_writes, c.lines);
  EXPECT_EQ(seen.list_syncs, c.lines > 0 ? 1u : 0u) << "one flush when something was appended, none otherwise";
  if (c.lines > 0) {
    EXPECT_TRUE(seen.list_sync_in_place) << "the flush must follow the last write and come before the close";
  }
  EXPECT_EQ(seen.folder_syncs, c.folder_flushed ? 1u : 0u);
  EXPECT_EQ(seen.other_syncs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushTrace,
    testing::Values(
        TraceCase{"AppendingToAList", true, "alpha\nbravo\ncharlie\n", 3, false},
        TraceCase{"CreatingTheList", false, "alpha\nbravo\n", 2, true},
        TraceCase{"AppendingNothing", true, "", 0, false}, TraceCase{"CreatingAnEmptyList", false, "", 0, false},
        TraceCase{"CreatingTheListThroughAnAbsoluteLink", false, "alpha\n", 1, true, {{"figure_list.txt", "absolute"}}},
        TraceCase{"CreatingTheListThroughRelativeLinks",
                  false,
                  "alpha\n",
                  1,
                  true,
                  {{"figure_list.txt", "elsewhere/link"}, {"elsewhere/link", "new.txt"}}}),
    [](const auto& info) { return info.param.name; });

// A stop after the first line: that line is flushed before the run ends by
// its signal, and nothing is printed.
TEST(Flush, AStoppedRunFlushesWhatItWrote) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  if (!have_strace()) GTEST_SKIP() << "strace is missing";
  Pack pack;
  write_file(pack.group(), "alpha\nbravo\n");
  write_file(pack.list(), "old\r\n");
  const fs::path trace = pack.root() / "trace";

  RunResult result =
      run_traced(pack, trace, with_faults({"FIGURES_FAULT_STOP_AFTER_WRITE=" + std::to_string(SIGTERM)}));

  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(pack.list()), "old\r\nalpha\r\n");
  const Flushes seen = flushes_in(trace, pack, pack.root());
  EXPECT_EQ(seen.list_writes, 1u);
  EXPECT_EQ(seen.list_syncs, 1u);
  EXPECT_TRUE(seen.list_sync_in_place);
}

// The lines were all written; only whether they reached the disk is unknown.
// So they stay, and the run fails unless it was stopped.
TEST(Flush, AFailedFlushFailsTheListAndKeepsItsLines) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  const std::string failing = "FIGURES_FAULT_SYNC_ERRNO=" + std::to_string(EIO);
  {
    SCOPED_TRACE("finished run");
    Pack pack;
    write_file(pack.group(), "alpha\nbravo\n");
    write_file(pack.list(), "old\r\n");
    RunResult result = pack.run(available_targets().front(), {}, with_faults({failing}));
    expect_list_failure(result, EIO);
    EXPECT_EQ(read_file(pack.list()), "old\r\nalpha\r\nbravo\r\n");
  }
  {
    SCOPED_TRACE("stopped run");
    Pack pack;
    write_file(pack.group(), "alpha\nbravo\n");
    write_file(pack.list(), "old\r\n");
    RunResult result = pack.run(available_targets().front(), {},
                                with_faults({failing, "FIGURES_FAULT_STOP_AFTER_WRITE=" + std::to_string(SIGTERM)}));
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.out + result.err, "") << "a stopped run says nothing";
    EXPECT_EQ(read_file(pack.list()), "old\r\nalpha\r\n");
  }
}

}  // namespace
