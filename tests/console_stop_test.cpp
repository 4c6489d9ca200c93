// Ctrl-C on the Windows build, run under Wine, which turns a SIGINT sent to
// the program's process into a CTRL_C_EVENT: the line being written is
// finished, nothing after it is read or written, and the run ends as Windows
// reports a program that Ctrl-C ended. Wine's own default handling would end
// it with status 0, as if the list were complete.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;

// STATUS_CONTROL_C_EXIT (0xC000013A); a Unix parent sees its low byte.
constexpr int kCtrlCStatus = 0x3A;

// A run still going long after the interrupt is killed, so that a run that
// never ends fails the test instead of hanging it.
constexpr std::chrono::seconds kNoRunLastsLonger{30};

class ConsoleStop : public testing::Test {
 protected:
  void SetUp() override {
    target_ = windows_target();
    if (!target_) GTEST_SKIP() << "the Windows build is not given: source scripts/wine-env.sh first";
  }
  const Target* target_ = nullptr;
};

// Interrupts at random moments of runs that are under way: each must end
// with the Ctrl-C status, printing nothing, and leave a list that is a
// prefix of the full result ending on one of its line ends.
TEST_F(ConsoleStop, CtrlCAtRandomMomentsEndsWithItsStatusAndWholeLines) {
  // Under Wine a run of this file takes a second or more; the interrupts come
  // well before its end.
  constexpr int kRuns = 30, kLines = 15'000;
  constexpr int kLatestSignalMilliseconds = 500;
  const std::string old = "old\r\n";
  const NumberedLines lines = numbered_lines(old, kLines, 100);
  Pack pack;
  write_file(pack.group(), lines.group);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, kLatestSignalMilliseconds);

  int interrupted = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    write_file(pack.list(), old);
    Started program(pack, {.target = target_});
    // A growing list shows the handler is in place: a Ctrl-C while Wine
    // itself is still starting meets only Wine's default handling.
    ASSERT_GT(wait_for_list(pack, old.size() + 1).size(), old.size()) << "the run never started writing";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ASSERT_EQ(kill(program.pid(), SIGINT), 0);
    const RunResult result = program.wait_at_most(kNoRunLastsLonger);
    const std::string list = read_file(pack.list());
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out + result.err, "");
    ASSERT_TRUE(lines.is_whole_prefix(list));
    if (list == lines.expected) {
      // The run was done before the interrupt reached it.
      EXPECT_TRUE(result.exit_status == 0 || result.exit_status == kCtrlCStatus) << result.exit_status;
    } else {
      ++interrupted;
      ASSERT_EQ(result.exit_status, kCtrlCStatus) << "an incomplete list must not be reported as a success";
    }
  }
  EXPECT_GT(interrupted, 0) << "no run was interrupted before its end: the group file is too short to show anything";
}

// Whether the Wine process has its group file open and one of its threads
// waits, without end, in a poll of one descriptor: Wine's blocking read of a
// pipe, which only data or the writer's going ends. The program opens no
// file before its console handler is in place.
bool waiting_to_read(pid_t pid, bool wide) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code gone;
  bool group_open = false;
  for (const auto& fd : fs::directory_iterator(proc / "fd", gone)) {
    group_open = group_open || fs::read_symlink(fd.path(), gone).filename() == "group19_figures.txt";
  }
  // Each poll call and how it says "no timeout": x86-64's poll and ppoll, and
  // i386's poll, ppoll and ppoll_time64.
  const std::vector<std::pair<long, std::string>> polls =
      wide ? std::vector<std::pair<long, std::string>>{{SYS_poll, "0xffffffff"}, {SYS_ppoll, "0x0"}}
           : std::vector<std::pair<long, std::string>>{{168, "0xffffffff"}, {309, "0x0"}, {414, "0x0"}};
  for (const auto& task : fs::directory_iterator(proc / "task", gone)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string fds, count, timeout;
    if (group_open && in >> number >> fds >> count >> timeout && count == "0x1" &&
        std::find(polls.begin(), polls.end(), std::pair{number, timeout}) != polls.end()) {
      return true;
    }
  }
  return false;
}

// A read from a pipe never fed never returns by itself, so the main thread
// never reaches a stopping point: the handler ends the run at its bound, as
// it stands, without running anyone's code (which could wait forever for a
// lock the main thread holds), leaving the lines written so far.
struct NeverFedCase {
  std::string name, fed, list;
};

void PrintTo(const NeverFedCase& c, std::ostream* os) { *os << c.name; }

class ConsoleStopInARead : public ConsoleStop, public testing::WithParamInterface<NeverFedCase> {};

TEST_P(ConsoleStopInARead, EndsTheRunAtTheBound) {
  const NeverFedCase& c = GetParam();
  Pack pack;
  Fd writer = fifo_group_with_writer(pack);
  ASSERT_GE(writer.get(), 0);
  Started program(pack, {.target = target_});
  feed(writer.get(), c.fed);
  ASSERT_EQ(wait_for_list(pack, c.list.size()), c.list);
  const auto bound = std::chrono::steady_clock::now() + kNoRunLastsLonger;
  bool reading = false;
  while (!(reading = waiting_to_read(program.pid(), target_->name != "Wine32")) &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reading) << "the run was never seen waiting in its read";

  ASSERT_EQ(kill(program.pid(), SIGINT), 0);
  const RunResult result = program.wait_at_most(kNoRunLastsLonger);
  EXPECT_EQ(result.signal, 0) << "still running long after the interrupt";
  EXPECT_EQ(result.exit_status, kCtrlCStatus);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(pack.list()), c.list);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleStopInARead,
                         testing::Values(NeverFedCase{"BeforeAnyLine", "", "old\r\n"},
                                         NeverFedCase{"AfterALine", "alpha\n", "old\r\nalpha\r\n"}),
                         [](const auto& info) { return info.param.name; });

// An exception raised in the program's own code (a crash; here a helper
// sends its main thread to address zero, as a wild jump would) ends the run
// at once with the exception's code, as Windows does with its error box
// off, printing nothing and leaving whole lines. Wine's debugger, left to
// it, would end the run with status 0.
TEST_F(ConsoleStop, AnExceptionInTheProgramsCodeEndsItWithTheExceptionsCode) {
  const std::string old = "old\r\n";
  const NumberedLines lines = numbered_lines(old, 100'000, 100);
  Pack pack, scratch;
  write_file(pack.group(), lines.group);
  write_file(pack.list(), old);
  Started program(pack, {.target = target_});
  ASSERT_GT(wait_for_list(pack, old.size() + 1).size(), old.size()) << "the run never started writing";
  const Target helper{"fault-in", {target_->command.front(), windows_helper("fault-in")}, false};
  ASSERT_EQ(scratch.run(helper).exit_status, 0) << "the helper found no run to send";
  const RunResult result = program.wait_at_most(kNoRunLastsLonger);

  EXPECT_EQ(result.signal, 0) << "Wine itself was ended, or the run hung";
  // STATUS_ACCESS_VIOLATION, 0xC0000005, of which a Unix parent sees the low byte.
  EXPECT_EQ(result.exit_status, 0x05);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_TRUE(lines.is_whole_prefix(read_file(pack.list())));
}

// Signals Wine turns into exceptions, sent from outside while a run appends:
// Windows has no such signals, and the program leaves exceptions to the
// system. Wine ends the process with the exception's code (or with 3, from
// the C runtime's abort), or, where the signal met a system call, makes that
// call fail with the exception's code, which the program then reports as
// the failure of that file. Either way the run says it failed, printing at
// most that one message, a code the system has no text for written in
// hexadecimal, and only whole lines stay.
class ExceptionSignal : public ConsoleStop, public testing::WithParamInterface<int> {};

TEST_P(ExceptionSignal, EndsTheRunAsAFailureLeavingWholeLines) {
  // Where the signal meets the run is chance: a few runs see both endings.
  constexpr int kRuns = 6;
  // A SIGSEGV or SIGILL that breaks Wine's channel to its server leaves the
  // run waiting in Wine's own code until killed (see windows.md): once in
  // the six runs is Wine's; more often, the program's.
  int hung = 0;
  const std::string old = "old\r\n";
  const NumberedLines lines = numbered_lines(old, 15'000, 100);
  Pack pack;
  write_file(pack.group(), lines.group);
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    write_file(pack.list(), old);
    Started program(pack, {.target = target_});
    ASSERT_GT(wait_for_list(pack, old.size() + 1).size(), old.size()) << "the run never started writing";
    ASSERT_EQ(kill(program.pid(), GetParam()), 0);
    const RunResult result = program.wait_at_most(kNoRunLastsLonger);

    if (result.signal == SIGKILL && (GetParam() == SIGSEGV || GetParam() == SIGILL) && hung++ == 0) {
      ASSERT_TRUE(lines.is_whole_prefix(read_file(pack.list())));
      continue;
    }
    EXPECT_EQ(result.signal, 0) << "Wine itself was ended, or the run hung";
    EXPECT_NE(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    if (!result.err.empty()) {
      static const std::regex one_failure("append-figures: (group19_figures\\.txt|\\.\\./figure_list\\.txt): (.+)\r\n");
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(result.err, parts, one_failure)) << result.err;
      EXPECT_FALSE(std::regex_match(parts.str(2), std::regex("error [0-9]+")))
          << "a status in decimal: " << parts.str(2);
    }
    ASSERT_TRUE(lines.is_whole_prefix(read_file(pack.list())));
  }
}

INSTANTIATE_TEST_SUITE_P(Wine, ExceptionSignal, testing::Values(SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Whether a thread of the Wine process sleeps in a Windows Sleep(), as only
// the program's pauses do: Wine sleeps there in a select on no descriptors,
// numbered as the process's instruction set numbers it (x86-64, or i386's
// _newselect, pselect6 and pselect6_time64).
bool pausing(pid_t pid, bool wide) {
  const std::vector<long> selects =
      wide ? std::vector<long>{SYS_pselect6, SYS_select} : std::vector<long>{142, 308, 413};
  std::error_code gone;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string descriptors;
    if (in >> number >> descriptors && descriptors == "0x0" &&
        std::find(selects.begin(), selects.end(), number) != selects.end()) {
      return true;
    }
  }
  return false;
}

// A Ctrl-C while the run waits for the end lock, held by another Windows
// program, before its first line: the list stays as it was, its trailing
// Ctrl-Z included. The test appends a Ctrl-Z now and then all along, which
// the run takes for the holder still appending: that keeps it waiting (a
// minute at most) however slowly the test sees it wait or the Ctrl-C
// reaches it.
TEST_F(ConsoleStop, CtrlCWhileWaitingForTheEndLeavesATrailingCtrlZ) {
  Pack pack;
  write_file(pack.group(), "a\n");
  std::string expected = "old\x1a";
  write_file(pack.list(), expected);
  const Target holder{"holder",
                      {target_->command.front(), windows_helper("hold-file"), "../figure_list.txt", "../held",
                       "../release", "lock-end"},
                      false};
  RunResult held_run;
  std::atomic<bool> holder_done = false;
  std::thread holding([&] {
    held_run = pack.run(holder);
    holder_done = true;
  });
  while (!holder_done && !fs::exists(pack.root() / "held")) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<bool> ended = false;
  std::thread growing([&] {
    Fd other(open(pack.list().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    while (!ended && write(other.get(), "\x1a", 1) == 1) {
      expected += '\x1a';
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  Started program(pack, {.target = target_});
  const auto bound = std::chrono::steady_clock::now() + kNoRunLastsLonger;
  bool waiting = false;
  while (!(waiting = pausing(program.pid(), target_->name != "Wine32")) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(kill(program.pid(), SIGINT), 0);
  const RunResult result = program.wait_at_most(kNoRunLastsLonger);
  ended = true;
  growing.join();
  write_file(pack.root() / "release", "");
  holding.join();

  ASSERT_EQ(held_run.exit_status, 0) << "the holder could not hold the end";
  ASSERT_TRUE(waiting) << "the run was never seen waiting for the end";
  EXPECT_EQ(result.exit_status, kCtrlCStatus);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(pack.list()), expected);
}

}  // namespace
