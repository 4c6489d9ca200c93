// Stop signals: the line being written is finished, nothing after it is
// written, and the run ends by its signal. A group file that is a FIFO shows
// each line reaching the list before the program reads further.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

bool have_strace() { return std::system("command -v strace >/dev/null 2>&1") == 0; }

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

TEST(Interrupt, WhileWaitingForAFifosWriterEndsTheRunQuietly) {
  Pack pack;
  ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  Started program(pack);
  // The first read waits for a writer that never comes.
  wait_until_blocked(program.pid());

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  RunResult result = program.wait();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(list_now(pack), "") << "nothing is written after the stop";
}

// The two signals the C library keeps are caught even when the parent
// ignored every other stop signal, so no action of ours was there to copy.
TEST(Interrupt, Signals32And33AreCaughtWhenEveryOtherStopIsIgnored) {
  std::vector<int> others;
  for (int sig : terminating_signals()) {
    if (sig != 32 && sig != 33) others.push_back(sig);
  }
  for (int stop : {32, 33}) {
    SCOPED_TRACE("signal " + std::to_string(stop));
    Pack pack;
    ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
    Started program(pack, {.ignored_signals = others});
    wait_until_blocked(program.pid());
    const std::string status = read_file("/proc/" + std::to_string(program.pid()) + "/status");
    const std::size_t at = status.find("SigCgt:\t");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long caught = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(caught & 0x180000000ULL, 0x180000000ULL) << "32 and 33 must be caught: SigCgt " << std::hex << caught;

    ASSERT_EQ(kill(program.pid(), stop), 0);
    RunResult result = program.wait_at_most(std::chrono::seconds(10));
    EXPECT_EQ(result.signal, stop);
    EXPECT_EQ(result.out + result.err, "");
  }
}

// A mask the parent left (a thread, a language runtime) does not keep a stop
// out: the stop signals are let in at start, the C library's two included.
TEST(Interrupt, StopSignalsBlockedAtStartStillEndTheRun) {
  for (int stop : {SIGTERM, SIGINT, 32, SIGRTMIN}) {
    SCOPED_TRACE("signal " + std::to_string(stop));
    Pack pack;
    ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
    Started program(pack, {.blocked_signals = {SIGTERM, SIGINT, SIGHUP, 32, 33, SIGRTMIN}});
    wait_until_blocked(program.pid());

    ASSERT_EQ(kill(program.pid(), stop), 0);
    RunResult result = program.wait_at_most(std::chrono::seconds(10));
    EXPECT_EQ(result.signal, stop);
    EXPECT_EQ(result.out + result.err, "");
  }
}

// Stop signals that cannot be held around a wait: the wait, which could then
// miss a stop for good, fails the read instead, and the mask the parent left
// stays as it was, so a signal it blocked (here SIGQUIT, pending from before
// the start) is not let in by a mask "restored" to one never read.
TEST(Interrupt, StopsThatCannotBeHeldFailTheWaitAndLeaveTheMaskAlone) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Pack pack;
  Fd writer = fifo_group_with_writer(pack);
  ASSERT_GE(writer.get(), 0);
  Started program(pack, {.stopped = true,
                         .blocked_signals = {SIGQUIT},
                         .prefix = with_faults({"FIGURES_FAULT_HOLD_STOPS_ERRNO=" + std::to_string(EINVAL)})});
  program.signal(SIGQUIT);
  program.resume();
  const RunResult result = program.wait_at_most(std::chrono::seconds(30));

  EXPECT_EQ(result.signal, 0) << "ended by signal " << result.signal;
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "append-figures: group19_figures.txt: "s + std::strerror(EINVAL) + "\n");
  EXPECT_EQ(read_file(pack.list()), "old\r\n");
}

// Signals that must not stop a run, sent while it waits to read more: a
// stop signal ignored at start (the C library's two, which the program
// handles through the system call, included), and those whose default is to
// ignore, such as the SIGWINCH a terminal sends when it is resized. Caught,
// any of them would end the read the program is blocked in.
struct NoStopCase {
  std::string name;
  int signal;
  bool ignored_at_start;
};

void PrintTo(const NoStopCase& c, std::ostream* os) { *os << c.name; }

class NoStop : public testing::TestWithParam<NoStopCase> {};

TEST_P(NoStop, TheRunGoesOn) {
  const NoStopCase& c = GetParam();
  signal(SIGPIPE, SIG_IGN);
  Pack pack;
  ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  write_file(pack.list(), "old\r\n");
  Started program(pack, {.ignored_signals = c.ignored_at_start ? std::vector<int>{c.signal} : std::vector<int>{}});
  Fd writer(open_fifo_writer(pack.group()));
  ASSERT_GE(writer.get(), 0) << "the program never opened its group file";
  feed(writer.get(), "alpha\n");
  ASSERT_EQ(wait_for_list(pack, 12), "old\r\nalpha\r\n");

  ASSERT_EQ(kill(program.pid(), c.signal), 0);
  feed(writer.get(), "bravo\n");
  EXPECT_EQ(wait_for_list(pack, 19), "old\r\nalpha\r\nbravo\r\n");
  writer.reset();
  expect_success(program.wait());
  EXPECT_EQ(read_file(pack.list()), "old\r\nalpha\r\nbravo\r\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, NoStop,
                         testing::Values(NoStopCase{"SigintIgnoredAtStart", SIGINT, true},
                                         NoStopCase{"Signal32IgnoredAtStart", 32, true},
                                         NoStopCase{"Signal33IgnoredAtStart", 33, true},
                                         NoStopCase{"Sigwinch", SIGWINCH, false}, NoStopCase{"Sigchld", SIGCHLD, false},
                                         NoStopCase{"Sigurg", SIGURG, false}, NoStopCase{"Sigcont", SIGCONT, false}),
                         [](const auto& info) { return info.param.name; });

// A stop that arrives at the last moment before a call that waits on a FIFO,
// after the program last looked whether to stop: the call must not wait.
struct WaitCase {
  std::string name;
  std::string call;  // the wait the stop comes just before, as the fault names it
  bool group_fifo;   // with a writer that stays and writes nothing
  bool list_fifo;    // without a reader, or with one that reads nothing
  bool list_reader;
  // The stop; the C library's own two, 32 and 33, must be held like the rest.
  int signal = SIGTERM;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class StopJustBeforeAWait : public testing::TestWithParam<WaitCase> {
 protected:
  void SetUp() override {
    const WaitCase& c = GetParam();
    signal(SIGPIPE, SIG_IGN);
    if (c.group_fifo) {
      ASSERT_EQ(mkfifo(pack_.group().c_str(), 0600), 0) << std::strerror(errno);
    } else {
      write_file(pack_.group(), "alpha\nbravo\n");
    }
    if (c.list_fifo) {
      ASSERT_EQ(mkfifo(pack_.list().c_str(), 0600), 0) << std::strerror(errno);
    } else {
      write_file(pack_.list(), "old\r\n");
    }
    if (c.list_reader) {
      // Filled up before the program starts, so that its first write waits.
      reader_ = Fd(open(pack_.list().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      Fd filler(open(pack_.list().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_GE(filler.get(), 0) << std::strerror(errno);
      const std::string block(4096, 'f');
      while (write(filler.get(), block.data(), block.size()) > 0) {
      }
    }
    // Opened for reading and writing, the test is a writer before the
    // program starts, and one that never leaves.
    if (c.group_fifo && c.call != "open") writer_ = Fd(open(pack_.group().c_str(), O_RDWR | O_CLOEXEC));
  }

  void expect_stopped(const RunResult& result) {
    EXPECT_EQ(result.signal, GetParam().signal) << "a run that waits on is ended by SIGKILL";
    EXPECT_EQ(result.out + result.err, "");
    if (!GetParam().list_fifo) {
      EXPECT_EQ(read_file(pack_.list()), "old\r\n");
    }
  }

  Pack pack_;
  Fd reader_, writer_;
};

TEST_P(StopJustBeforeAWait, EndsTheRunAtOnce) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Started program(pack_, {.prefix = with_faults({"FIGURES_FAULT_STOP_BEFORE_WAIT=" + GetParam().call + ":" +
                                                 std::to_string(GetParam().signal)})});
  expect_stopped(program.wait_at_most(std::chrono::seconds(10)));
}

// The program strace starts, once it runs; strace may start other children
// of its own first.
pid_t traced_child(pid_t tracer) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string task = "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer);
  do {
    std::ifstream children(task + "/children");
    for (pid_t child = -1; children >> child;) {
      std::error_code ignored;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored) == fs::canonical(program())) {
        return child;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < bound);
  return -1;
}

// Within a generous bound; a run that waits on is killed first, since strace
// killed alone would leave it behind.
RunResult wait_traced(Started& tracer) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(tracer.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  };
  while (!ended() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended()) {
    if (const pid_t child = traced_child(tracer.pid()); child > 0) kill(child, SIGKILL);
  }
  return tracer.wait();
}

// The same, the stop delivered by strace as each system call the program
// makes, from its last handler set to the wait, returns: strace can deliver
// a signal no later than that, and finds every such moment however the
// program goes about it.
TEST_P(StopJustBeforeAWait, AfterAnyCallEndsTheRunAtOnce) {
  if (!have_strace()) GTEST_SKIP() << "strace is missing";
  if (kSanitized) GTEST_SKIP() << "LeakSanitizer cannot work under a tracer";
  std::vector<std::string> calls;
  {
    const fs::path trace = pack_.root() / "trace";
    Started tracer(pack_, {.prefix = {"strace", "-f", "-o", trace.string()}});
    const pid_t child = traced_child(tracer.pid());
    ASSERT_GT(child, 0);
    wait_until_blocked(child);
    kill(child, SIGKILL);
    tracer.wait();
    const std::regex call(R"(^(?:\d+ +)?(\w+)\()");
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, call)) calls.push_back(m[1]);
    }
  }
  const auto last_handler = std::find(calls.rbegin(), calls.rend(), "rt_sigaction");
  ASSERT_NE(last_handler, calls.rend()) << "no handler was set";
  // The last call is the wait itself, which never returns; a wait retried
  // every few milliseconds is tried once.
  const std::size_t from = static_cast<std::size_t>(calls.rend() - last_handler) - 1;
  const std::size_t to = std::min(calls.size() - 1, from + 30);
  ASSERT_LT(from, to) << "no call between the last handler and the wait";
  for (std::size_t at = from; at < to; ++at) {
    const auto nth = std::count(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(at) + 1, calls[at]);
    SCOPED_TRACE("after " + calls[at] + " number " + std::to_string(nth));
    Started tracer(pack_, {.prefix = {"strace", "-f", "-o", "/dev/null", "-e",
                                      "inject=" + calls[at] + ":signal=" + std::to_string(GetParam().signal) +
                                          ":when=" + std::to_string(nth)}});
    RunResult result = wait_traced(tracer);
    // strace passes a signal's end on by raising it on itself, which its C
    // library refuses for 32 and 33: it exits with 128 plus the signal then.
    const int sig = GetParam().signal;
    if (sig >= 32 && sig < SIGRTMIN && result.signal == 0 && result.exit_status == 128 + sig) {
      result = {.exit_status = -1, .signal = sig, .out = result.out, .err = result.err};
    }
    expect_stopped(result);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopJustBeforeAWait,
                         testing::Values(WaitCase{"OpeningAListWithoutReader", "open", false, true, false},
                                         WaitCase{"OpeningTheGroupFile", "open", true, false, false},
                                         WaitCase{"ReadingTheGroupFile", "read", true, false, false},
                                         WaitCase{"WritingAFullList", "write", false, true, true},
                                         WaitCase{"ReadingTheGroupFileStoppedBy32", "read", true, false, false, 32},
                                         WaitCase{"WritingAFullListStoppedBy33", "write", false, true, true, 33}),
                         [](const auto& info) { return info.param.name; });

std::string signal_name(int sig) {
  const char* name = sig < SIGRTMIN ? sigabbrev_np(sig) : nullptr;
  return name ? "SIG"s + name : "signal " + std::to_string(sig);
}

// Every signal up to the last real-time one but a short named set: those
// whose default ignores, stops or dumps core, the two no program catches, and
// SIGXFSZ, which the program ignores. So a signal the program leaves out,
// one a newer kernel adds included, is sent too.
std::vector<int> stop_signals() {
  const int not_stops[] = {SIGCHLD, SIGCONT, SIGURG,  SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP, SIGKILL, SIGQUIT,
                           SIGILL,  SIGTRAP, SIGABRT, SIGBUS,   SIGFPE,  SIGSEGV, SIGXCPU, SIGSYS,  SIGXFSZ};
  std::vector<int> signals;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (std::find(std::begin(not_stops), std::end(not_stops), sig) == std::end(not_stops)) signals.push_back(sig);
  }
  return signals;
}

// The signals a running program catches, as the kernel lists them.
std::uint64_t caught_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// A signal the program leaves at its default tears a line only now and then;
// the kernel's list of caught signals shows every one left out at once.
TEST(Interrupt, EveryStopSignalIsCaught) {
  Pack pack;
  ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  Started program(pack);
  wait_until_blocked(program.pid());
  const std::uint64_t caught = caught_signals(program.pid());
  for (int sig : stop_signals()) {
    EXPECT_TRUE(caught >> (sig - 1) & 1) << signal_name(sig) << " is not caught";
  }
}

// Stop signals at random moments of runs over long lines: the line being
// written is finished, nothing after it is written, and each run ends by its
// signal. Without the program's own handling the kernel ends a write at a
// page boundary once a fatal signal is pending, tearing the line (at each
// signal's default, a few runs in a hundred tear one).
TEST(Interrupt, StopSignalsAtRandomMomentsLeaveOnlyWholeLines) {
  constexpr int kRunsPerSignal = 16, kLines = 40'000;
  const std::vector<int> signals = stop_signals();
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

  for (int run = 0; run < kRunsPerSignal * static_cast<int>(signals.size()); ++run) {
    const int sig = signals[static_cast<std::size_t>(run) % signals.size()];
    SCOPED_TRACE("run " + std::to_string(run) + ", " + signal_name(sig));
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
