// Status 0 means the lines are on the disk: one flush of the list after its
// last line and before it is closed, its folder flushed too when the run
// created it, and nothing flushed when nothing was appended. A flush that
// fails is a failure of the list; a stopped run flushes and says nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

// Found on PATH, since the launcher starts a program by its path.
fs::path strace_path() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && fs::exists(fs::path(dir) / "strace")) return fs::path(dir) / "strace";
  }
  return {};
}

bool have_strace() { return !strace_path().empty(); }

const Target& native_target() {
  static const Target native = available_targets().front();
  return native;
}

// The words that run a command under strace, writing the trace to `trace`.
std::vector<std::string> strace_words(const fs::path& trace) {
  std::vector<std::string> words;
  // LeakSanitizer cannot work under a tracer.
  if (kSanitized) {
    const char* options = std::getenv("ASAN_OPTIONS");
    words = {"env", "ASAN_OPTIONS="s + (options ? options + ":"s : "") + "detect_leaks=0"};
  }
  words.push_back(strace_path().string());
  for (const char* word : {"-f", "-y", "-e", "trace=write,pwrite64,fdatasync,fsync,close", "-o"}) {
    words.push_back(word);
  }
  words.push_back(trace.string());
  return words;
}

// Runs a build under strace, after `prefix` (faults to preload, say). Under
// Wine the flush is the Wine process's own fsync, so the same trace sees it.
RunResult run_traced(const Pack& pack, const fs::path& trace, const std::vector<std::string>& prefix = {},
                     const Target& target = native_target()) {
  std::vector<std::string> words = strace_words(trace);
  words.insert(words.end(), prefix.begin(), prefix.end());
  return pack.run(target, {}, words);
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
      // The Windows build under Wine writes at an offset.
      if (name == "write" || name == "pwrite64") {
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

class FlushTrace : public testing::TestWithParam<std::tuple<Target, TraceCase>> {};

TEST_P(FlushTrace, OnceAfterTheLastLineAndBeforeTheClose) {
  if (!have_strace()) GTEST_SKIP() << "strace is missing";
  const Target& target = std::get<0>(GetParam());
  const TraceCase& c = std::get<1>(GetParam());
  Pack pack;
  write_file(pack.group(), c.group);
  if (c.list_exists) write_file(pack.list(), "old\r\n");
  fs::create_directory(pack.root() / "elsewhere");
  for (const auto& [link, points_to] : c.links) {
    fs::create_symlink(points_to == "absolute" ? pack.root() / "elsewhere" / "new.txt" : fs::path(points_to),
                       pack.root() / link);
  }
  const fs::path trace = pack.root() / "trace";

  expect_success(run_traced(pack, trace, {}, target));

  const Flushes seen = flushes_in(trace, pack, c.links.empty() ? pack.root() : pack.root() / "elsewhere");
  EXPECT_EQ(seen.list_writes, c.lines);
  EXPECT_EQ(seen.list_syncs, c.lines > 0 ? 1u : 0u) << "one flush when something was appended, none otherwise";
  if (c.lines > 0) {
    EXPECT_TRUE(seen.list_sync_in_place) << "the flush must follow the last write and come before the close";
  }
  // A flush of the file promises nothing for its new name, on Windows too.
  // Under Wine a dangling host link is a name that exists already: the
  // Windows build does not take the list for one it created.
  const bool link_seen = target.native || c.links.empty();
  EXPECT_EQ(seen.folder_syncs, c.folder_flushed && link_seen ? 1u : 0u);
  EXPECT_EQ(seen.other_syncs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushTrace,
    testing::Combine(
        testing::ValuesIn(available_targets()),
        testing::Values(
            TraceCase{"AppendingToAList", true, "alpha\nbravo\ncharlie\n", 3, false},
            TraceCase{"CreatingTheList", false, "alpha\nbravo\n", 2, true},
            TraceCase{"AppendingNothing", true, "", 0, false}, TraceCase{"CreatingAnEmptyList", false, "", 0, true},
            TraceCase{
                "CreatingTheListThroughAnAbsoluteLink", false, "alpha\n", 1, true, {{"figure_list.txt", "absolute"}}},
            TraceCase{"CreatingTheListThroughRelativeLinks",
                      false,
                      "alpha\n",
                      1,
                      true,
                      {{"figure_list.txt", "elsewhere/link"}, {"elsewhere/link", "new.txt"}}})),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// Stop signals raised during the first line's write: that line is flushed
// before the run ends, by the first of the signals, and nothing is printed.
// The same signal twice must find the program's handling still in place.
struct StopCase {
  std::string name;
  std::string signals;  // raised in turn, as the shim takes them
  int ended_by;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedRun : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedRun, FlushesWhatItWroteAndEndsByTheFirstSignal) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  if (!have_strace()) GTEST_SKIP() << "strace is missing";
  const StopCase& c = GetParam();
  Pack pack;
  write_file(pack.group(), "alpha\nbravo\n");
  write_file(pack.list(), "old\r\n");
  const fs::path trace = pack.root() / "trace";

  RunResult result = run_traced(pack, trace, with_faults({"FIGURES_FAULT_STOP_AFTER_WRITE=" + c.signals}));

  EXPECT_EQ(result.signal, c.ended_by);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(pack.list()), "old\r\nalpha\r\n");
  const Flushes seen = flushes_in(trace, pack, pack.root());
  EXPECT_EQ(seen.list_writes, 1u);
  EXPECT_EQ(seen.list_syncs, 1u);
  EXPECT_TRUE(seen.list_sync_in_place);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedRun,
    testing::Values(StopCase{"OneSignal", std::to_string(SIGTERM), SIGTERM},
                    StopCase{"SameSignalTwice", std::to_string(SIGTERM) + "," + std::to_string(SIGTERM), SIGTERM},
                    StopCase{"TwoSignals", std::to_string(SIGTERM) + "," + std::to_string(SIGUSR1), SIGTERM}),
    [](const auto& info) { return info.param.name; });

// Ctrl-C on the Windows build under Wine while it waits to read a FIFO: a
// line fed after the stop is not written, and what was written is flushed
// before the run ends, since the console handler waits for the main thread.
TEST(Flush, CtrlCStoppedWindowsRunFlushesAndWritesNothingMore) {
  const Target* windows = windows_target();
  if (!windows) GTEST_SKIP() << "the Windows build is not given: source scripts/wine-env.sh first";
  if (!have_strace()) GTEST_SKIP() << "strace is missing";
  // STATUS_CONTROL_C_EXIT (0xC000013A); a Unix parent sees its low byte.
  constexpr int kCtrlCStatus = 0x3A;
  Pack pack;
  Fd writer = fifo_group_with_writer(pack);
  ASSERT_GE(writer.get(), 0);
  const fs::path trace = pack.root() / "trace";
  Target traced{"traced Windows build", strace_words(trace), false};
  traced.command.insert(traced.command.end(), windows->command.begin(), windows->command.end());
  Started tracer(pack, {.target = &traced});
  feed(writer.get(), "alpha\n");
  ASSERT_EQ(wait_for_list(pack, 12), "old\r\nalpha\r\n");
  // strace ignores SIGINT; the Wine process, its only child, takes it.
  const std::string pid = std::to_string(tracer.pid());
  std::istringstream children(read_file("/proc/" + pid + "/task/" + pid + "/children"));
  pid_t program = 0;
  ASSERT_TRUE(children >> program) << "no Wine process under strace";
  // The program is back in its read, which only the next line can end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  ASSERT_EQ(kill(program, SIGINT), 0);
  // Well inside the two seconds the handler waits for the main thread, and
  // far longer than it takes to set the stop flag.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  static_cast<void>(write(writer.get(), "bravo\n", 6));
  const RunResult result = tracer.wait_at_most(std::chrono::seconds(30));

  EXPECT_EQ(result.signal, 0) << "still running long after the interrupt";
  EXPECT_EQ(result.exit_status, kCtrlCStatus);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(pack.list()), "old\r\nalpha\r\n") << "a line read after the stop was written";
  const Flushes seen = flushes_in(trace, pack, pack.root());
  EXPECT_EQ(seen.list_syncs, 1u);
  EXPECT_TRUE(seen.list_sync_in_place) << "the flush must follow the last write and come before the close";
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
