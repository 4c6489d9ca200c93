// Stop signals: the line being written is finished, nothing after it is
// written, and the run ends by its signal. A group file that is a FIFO shows
// each line reaching the list before the program reads further.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

// Each line reaches the list before the program reads further: fed through a
// FIFO, the lines show up while the program still waits for more, and an
// interrupt leaves them and nothing of the unfinished line.

TEST(Interrupt, LinesArriveBeforeTheNextReadAndAnInterruptKeepsThem) {
  // The write end closing must not stop the test runner.
  signal(SIGPIPE, SIG_IGN);
  Pack pack;
  ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  write_file(pack.list(), "old\r\n");
  Started program(pack);
  Fd writer(open_fifo_writer(pack.group()));
  ASSERT_GE(writer.get(), 0) << "the program never opened its group file";

  std::string expected = "old\r\nalpha\r\nbravo\r\n";
  feed(writer.get(), "alpha\r\nbravo\nchar");
  EXPECT_EQ(wait_for_list(pack, expected.size()), expected);

  // A full piece of a long line is a line of its own: it goes out at once.
  expected += "charlie\r\n" + std::string(254, 'p') + "\r\n";
  feed(writer.get(), "lie\n" + std::string(300, 'p'));
  EXPECT_EQ(wait_for_list(pack, expected.size()), expected);

  ASSERT_EQ(kill(program.pid(), SIGINT), 0);
  RunResult result = program.wait();
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(result.exit_status, -1);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(pack.list()), expected) << "only whole lines may stay";
  EXPECT_TRUE(fs::is_fifo(pack.group()));
}

TEST(Interrupt, WhileOpeningAFifoEndsTheRunQuietly) {
  Pack pack;
  ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  Started program(pack);
  // Opening the group file waits for a writer that never comes.
  wait_until_blocked(program.pid());

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  RunResult result = program.wait();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_FALSE(fs::exists(pack.list())) << "nothing is opened after the stop";
}

TEST(Interrupt, SigintIgnoredAtStartStaysIgnored) {
  signal(SIGPIPE, SIG_IGN);
  Pack pack;
  ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  write_file(pack.list(), "old\r\n");
  Started program(pack, {.ignored_signals = {SIGINT}});
  Fd writer(open_fifo_writer(pack.group()));
  ASSERT_GE(writer.get(), 0) << "the program never opened its group file";
  feed(writer.get(), "alpha\n");
  ASSERT_EQ(wait_for_list(pack, 12), "old\r\nalpha\r\n");

  // Caught, it would end the read the program is blocked in.
  ASSERT_EQ(kill(program.pid(), SIGINT), 0);
  feed(writer.get(), "bravo\n");
  EXPECT_EQ(wait_for_list(pack, 19), "old\r\nalpha\r\nbravo\r\n");
  writer.reset();
  expect_success(program.wait());
  EXPECT_EQ(read_file(pack.list()), "old\r\nalpha\r\nbravo\r\n");
}

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN) return "RTMIN+" + std::to_string(sig - SIGRTMIN);
  return sigabbrev_np(sig);
}

// Stop signals at random moments of runs over long lines: the line being
// written is finished, nothing after it is written, and each run ends by its
// signal. Without the program's own handling the kernel ends a write at a
// page boundary once a fatal signal is pending, tearing the line (at each
// signal's default, a few runs in a hundred tear one).
TEST(Interrupt, StopSignalsAtRandomMomentsLeaveOnlyWholeLines) {
  constexpr int kRunsPerSignal = 50, kLines = 40'000;
  const int stop_signals[] = {SIGINT,
                              SIGTERM,
                              SIGHUP,
                              SIGALRM,
                              SIGUSR1,
                              SIGUSR2,
                              SIGPROF,
                              SIGVTALRM,
                              SIGPOLL,
                              SIGSTKFLT,
                              SIGPIPE,
                              SIGRTMIN,
                              SIGRTMIN + (SIGRTMAX - SIGRTMIN) / 2,
                              SIGRTMAX};
  // Far shorter than a whole run, which takes a tenth of a second or more.
  constexpr int kLatestSignalMicroseconds = 15'000;
  // Lines of 300 characters go out as writes of 256 and 48 bytes, many of
  // them across a page boundary.
  const NumberedLines lines = numbered_lines("old\r\n", kLines, 300);
  Pack pack;
  write_file(pack.group(), lines.group);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, kLatestSignalMicroseconds);

  for (int run = 0; run < kRunsPerSignal * static_cast<int>(std::size(stop_signals)); ++run) {
    const int sig = stop_signals[run % std::size(stop_signals)];
    SCOPED_TRACE("run " + std::to_string(run) + ", SIG" + signal_name(sig));
    write_file(pack.list(), "old\r\n");
    RunResult result;
    {
      Started program(pack);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      ASSERT_EQ(kill(program.pid(), sig), 0);
      result = program.wait();
    }
    EXPECT_EQ(result.signal, sig);
    EXPECT_EQ(result.out + result.err, "");
    ASSERT_TRUE(lines.is_whole_prefix(read_file(pack.list())));
  }
}

}  // namespace
