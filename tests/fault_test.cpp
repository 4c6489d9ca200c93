// Faults the native program must survive: lists it may not write, writes that
// fail part-way, an input that never ends, other installers writing the same
// list, and inputs far larger than any buffer. Linux only.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "program_runner.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kNobody = 65534;

const std::string& program() {
  static const std::string path = available_targets().front().command.front();
  return path;
}

// How the program is started, beyond what Pack::run offers.
struct Launch {
  // The build to start; the native one when not given.
  const Target* target = nullptr;
  // Set as a shell sets it: SIGXFSZ stays at its default, which ends the
  // program unless it ignores the signal itself.
  std::optional<rlim_t> file_size_limit = std::nullopt;
  std::optional<rlim_t> address_space_limit = std::nullopt;
  bool as_nobody = false;
  // Stops before exec until resume(), so that several runs start together.
  bool stopped = false;
  // Ignored when the program starts, as nohup or a shell may leave them.
  std::vector<int> ignored_signals = {};
  // Standard streams closed when the program starts.
  std::vector<int> closed_fds = {};
};

// The program running in a pack's Installer folder. An unfinished run is
// killed and reaped on destruction, so no test leaves one behind.
class Started {
 public:
  explicit Started(const Pack& pack, const Launch& how = {}) {
    std::string capture = (fs::temp_directory_path() / "figures-fault-XXXXXX").string();
    if (!mkdtemp(capture.data())) throw std::runtime_error("mkdtemp failed");
    capture_ = capture;
    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls.
    const std::string out = (capture_ / "out").string(), err = (capture_ / "err").string();
    // Present even when a signal ends the child before its redirections.
    write_file(out, "");
    write_file(err, "");
    const std::string dir = pack.installer().string();
    std::vector<std::string> words = how.target ? how.target->command : std::vector<std::string>{program()};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      auto fail = [](const char* what) {
        static_cast<void>(!::write(2, what, std::strlen(what)));
        _exit(127);
      };
      if (!redirect(0, "/dev/null", O_RDONLY) || !redirect(1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC) ||
          !redirect(2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC))
        _exit(127);
      if (chdir(dir.c_str()) != 0) fail("launch: chdir\n");
      for (int fd : how.closed_fds) close(fd);
      // The test runner's own dispositions and mask must not leak into the run.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE}) sigaction(sig, &dfl, nullptr);
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      for (int sig : how.ignored_signals) sigaction(sig, &ign, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (how.file_size_limit) {
        rlimit limit{*how.file_size_limit, *how.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("launch: RLIMIT_FSIZE\n");
      }
      if (how.address_space_limit) {
        rlimit limit{*how.address_space_limit, *how.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) fail("launch: RLIMIT_AS\n");
      }
      if (how.as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        fail("launch: cannot become nobody\n");
      if (how.stopped) raise(SIGSTOP);
      execv(argv[0], argv.data());
      fail("launch: exec\n");
    }
    if (how.stopped) {
      int status = 0;
      while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
      }
    }
  }

  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap();
    }
    std::error_code ignored;
    fs::remove_all(capture_, ignored);
  }

  pid_t pid() const { return pid_; }
  void resume() const { kill(pid_, SIGCONT); }

  RunResult wait() {
    int status = reap();
    RunResult result;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_file(capture_ / "out");
    result.err = read_file(capture_ / "err");
    return result;
  }

 private:
  static bool redirect(int fd, const char* path, int flags) {
    int opened = open(path, flags, 0666);
    return opened >= 0 && dup2(opened, fd) == fd && close(opened) == 0;
  }

  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  fs::path capture_;
};

RunResult run(const Pack& pack, const Launch& how = {}) { return Started(pack, how).wait(); }

// The run ended by itself with one message about the list.
void expect_list_failure(const RunResult& run, int error) {
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "append-figures: ../figure_list.txt: "s + std::strerror(error) + "\n");
}

void expect_success(const RunResult& run) {
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out + run.err, "");
}

// The list as it is now; empty while it does not exist yet.
std::string list_now(const Pack& pack) {
  std::ifstream in(pack.list(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------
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
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(std::regex_match(result.err, std::regex(R"(append-figures: \.\./figure_list\.txt: [^\r\n]+\r\n)")))
        << "stderr: " << result.err;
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

// ---------------------------------------------------------------------------
// Each line reaches the list before the program reads further: fed through a
// FIFO, the lines show up while the program still waits for more, and an
// interrupt leaves them and nothing of the unfinished line.

// Waits, within a generous bound, until the list has grown to `size` bytes.
std::string wait_for_list(const Pack& pack, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string now = list_now(pack);
  while (now.size() < size && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = list_now(pack);
  }
  return now;
}

// Opens the FIFO's writing end once the program has opened the reading end.
int open_fifo_writer(const fs::path& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void feed(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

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

// Waits, within a generous bound, until the program sleeps in a system call
// of its own (not of the test runner's child before exec).
void wait_until_blocked(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    std::string stat;
    std::ifstream(proc / "stat") >> stat >> stat >> stat;
    if (fs::read_symlink(proc / "exe", ignored) == fs::canonical(program()) && stat == "S") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

// Stop signals at random moments of runs over long lines: the line being
// written is finished, nothing after it is written, and each run ends by its
// signal. Without the program's own handling the kernel ends a write at a
// page boundary once a fatal signal is pending, tearing the line.
TEST(Interrupt, StopSignalsAtRandomMomentsLeaveOnlyWholeLines) {
  constexpr int kRuns = 100, kLines = 40'000;
  constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
  // Far shorter than a whole run, which takes a tenth of a second or more.
  constexpr int kLatestSignalMicroseconds = 15'000;
  // Lines of 300 characters go out as writes of 256 and 48 bytes, many of
  // them across a page boundary.
  const std::string old = "old\r\n";
  std::string group, expected = old;
  std::vector<std::size_t> line_ends{expected.size()};
  for (int i = 0; i < kLines; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%07d-", i);
    const std::string line = head + std::string(292, static_cast<char>('a' + i % 26));
    group += line + "\n";
    for (std::string piece : {line.substr(0, 254), line.substr(254)}) {
      expected += piece + "\r\n";
      line_ends.push_back(expected.size());
    }
  }
  Pack pack;
  write_file(pack.group(), group);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, kLatestSignalMicroseconds);

  for (int run = 0; run < kRuns; ++run) {
    const int sig = kStopSignals[run % std::size(kStopSignals)];
    SCOPED_TRACE("run " + std::to_string(run) + ", " + sigabbrev_np(sig));
    write_file(pack.list(), old);
    RunResult result;
    {
      Started program(pack);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      ASSERT_EQ(kill(program.pid(), sig), 0);
      result = program.wait();
    }
    EXPECT_EQ(result.signal, sig);
    EXPECT_EQ(result.out + result.err, "");
    const std::string list = read_file(pack.list());
    ASSERT_TRUE(std::binary_search(line_ends.begin(), line_ends.end(), list.size()))
        << "torn line: the list ends at byte " << list.size();
    ASSERT_TRUE(expected.compare(0, list.size(), list) == 0) << "the list is not what the run had to append";
  }
}

// ---------------------------------------------------------------------------
// Standard streams closed at start: a file the program opens must not take
// the place of one, or a message meant for standard error could land in the
// list.

struct ClosedStreamsCase {
  std::string name;
  std::vector<int> closed;
};

void PrintTo(const ClosedStreamsCase& c, std::ostream* os) { *os << c.name; }

class ClosedStreams : public testing::TestWithParam<ClosedStreamsCase> {};

TEST_P(ClosedStreams, AreOpenedOnTheNullDevice) {
  signal(SIGPIPE, SIG_IGN);
  Pack pack;
  ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  write_file(pack.list(), "old\r\n");
  Started program(pack, {.closed_fds = GetParam().closed});
  Fd writer(open_fifo_writer(pack.group()));
  ASSERT_GE(writer.get(), 0) << "the program never opened its group file";
  feed(writer.get(), "alpha\n");
  // Both files are open now.
  ASSERT_EQ(wait_for_list(pack, 12), "old\r\nalpha\r\n");

  const fs::path fds = "/proc/" + std::to_string(program.pid()) + "/fd";
  for (int fd : GetParam().closed) {
    EXPECT_EQ(fs::read_symlink(fds / std::to_string(fd)), "/dev/null") << "descriptor " << fd;
  }
  writer.reset();
  expect_success(program.wait());
  EXPECT_EQ(read_file(pack.list()), "old\r\nalpha\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedStreams,
                         testing::Values(ClosedStreamsCase{"Stdin", {0}}, ClosedStreamsCase{"Stdout", {1}},
                                         ClosedStreamsCase{"Stderr", {2}}, ClosedStreamsCase{"All", {0, 1, 2}}),
                         [](const auto& info) { return info.param.name; });

// Unguarded, the group file would take descriptor 0 and the list 2, and the
// message about the group file would be appended to the list.
TEST(StandardStreams, ClosedOnesCarryNoMessageIntoTheList) {
  Pack pack;
  fs::create_directory(pack.group());
  write_file(pack.list(), "old\r\n");

  RunResult result = run(pack, {.closed_fds = {0, 2}});

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file(pack.list()), "old\r\n");
}

// ---------------------------------------------------------------------------
// Installers running at the same time, all appending to one list.

std::string concurrent_line(int run, int index) {
  char head[32];
  std::snprintf(head, sizeof head, "run%d-line%05d-", run, index);
  // Lengths vary so that a torn line could not pass for another.
  return head + std::string(static_cast<std::size_t>(index % 211), static_cast<char>('a' + run));
}

TEST(Concurrency, EveryLineArrivesWholeOnceAndInOrder) {
  constexpr int kRuns = 8, kLines = 5000;
  Pack shared;
  write_file(shared.list(), "old\r\n");
  std::vector<std::unique_ptr<Pack>> packs;
  std::vector<std::unique_ptr<Started>> started;
  for (int r = 0; r < kRuns; ++r) {
    packs.push_back(std::make_unique<Pack>());
    std::string group;
    for (int i = 0; i < kLines; ++i) group += concurrent_line(r, i) + (i % 2 ? "\r\n" : "\n");
    write_file(packs.back()->group(), group);
    fs::create_symlink(shared.list(), packs.back()->list());
    started.push_back(std::make_unique<Started>(*packs.back(), Launch{.stopped = true}));
  }
  for (auto& s : started) s->resume();
  for (int r = 0; r < kRuns; ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    expect_success(started[static_cast<std::size_t>(r)]->wait());
  }

  const std::string list = read_file(shared.list());
  ASSERT_EQ(list.substr(0, 5), "old\r\n");
  std::vector<int> next(kRuns, 0);
  std::size_t at = 5;
  while (at < list.size()) {
    std::size_t end = list.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unended bytes at the list's end, from " << at;
    const std::string line = list.substr(at, end - at);
    int r = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "run%d-line%d-", &r, &i), 2) << "not one of ours: " << line;
    ASSERT_TRUE(r >= 0 && r < kRuns) << line;
    ASSERT_EQ(i, next[static_cast<std::size_t>(r)]) << "lost, repeated or out of order: " << line;
    ASSERT_EQ(line, concurrent_line(r, i)) << "torn line at byte " << at;
    ++next[static_cast<std::size_t>(r)];
    at = end + 2;
  }
  for (int r = 0; r < kRuns; ++r) EXPECT_EQ(next[static_cast<std::size_t>(r)], kLines) << "run " << r;
}

// Runs that all find the list without its line end: exactly one of them adds
// it, never two (an empty line in the list) and never none.
TEST(Concurrency, OneRunAddsAMissingLineEnd) {
  constexpr int kRuns = 8, kRounds = 150;
  std::vector<std::unique_ptr<Pack>> packs;
  Pack shared;
  for (int r = 0; r < kRuns; ++r) {
    packs.push_back(std::make_unique<Pack>());
    write_file(packs.back()->group(), "run" + std::to_string(r) + "\n");
    fs::create_symlink(shared.list(), packs.back()->list());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(shared.list(), "old");
    std::vector<std::unique_ptr<Started>> started;
    for (auto& pack : packs) started.push_back(std::make_unique<Started>(*pack, Launch{.stopped = true}));
    for (auto& s : started) s->resume();
    for (auto& s : started) expect_success(s->wait());

    const std::string list = read_file(shared.list());
    ASSERT_EQ(list.substr(0, 5), "old\r\n") << list;
    std::vector<std::string> lines;
    for (std::size_t at = 5, end; at < list.size(); at = end + 2) {
      end = list.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << list;
      lines.push_back(list.substr(at, end - at));
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int r = 0; r < kRuns; ++r) expected.push_back("run" + std::to_string(r));
    ASSERT_EQ(lines, expected) << list;
  }
}

// Another program holding the same advisory lock only delays a run: after a
// while it goes on and adds the line end itself.
TEST(Concurrency, LockHeldElsewhereOnlyDelays) {
  Pack pack;
  write_file(pack.group(), "a\n");
  write_file(pack.list(), "old");
  Fd holder(open(pack.list().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0) << std::strerror(errno);

  expect_success(run(pack));
  EXPECT_EQ(read_file(pack.list()), "old\r\na\r\n");
}

// ---------------------------------------------------------------------------
// Inputs far larger than any buffer of the program.

// Reads a file front to back in blocks: outputs of hundreds of MiB are
// compared without holding them.
class FileStream {
 public:
  explicit FileStream(const fs::path& path) : in_(path, std::ios::binary), buffer_(1 << 20) {
    if (!in_) throw std::runtime_error("cannot read " + path.string());
  }

  // Whether the file's next bytes are exactly these.
  bool next_is(std::string_view expected) {
    while (!expected.empty()) {
      if (at_ == size_ && !refill()) return false;
      std::size_t n = std::min(expected.size(), size_ - at_);
      if (std::memcmp(buffer_.data() + at_, expected.data(), n) != 0) return false;
      at_ += n;
      offset_ += n;
      expected.remove_prefix(n);
    }
    return true;
  }

  bool at_end() { return at_ == size_ && !refill(); }
  std::uint64_t offset() const { return offset_; }

 private:
  bool refill() {
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    size_ = static_cast<std::size_t>(in_.gcount());
    at_ = 0;
    return size_ > 0;
  }

  std::ifstream in_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, size_ = 0;
  std::uint64_t offset_ = 0;
};

class BigInput : public testing::Test {
 protected:
  void SetUp() override {
    const char* skip = std::getenv("APPEND_FIGURES_SKIP_BIG_INPUTS");
    if (skip && *skip && std::string(skip) != "0") {
      GTEST_SKIP() << "APPEND_FIGURES_SKIP_BIG_INPUTS is set";
    }
  }

  // Holding the input in memory must fail; sanitizers reserve far more
  // address space than this, so they run without the limit.
  static Launch bounded_memory() {
    Launch how;
    if (!kSanitized) how.address_space_limit = 128u << 20;
    return how;
  }

  Pack pack;
};

TEST_F(BigInput, LineOfHundredsOfMebibytes) {
  constexpr std::uint64_t kSize = 300ull << 20;
  constexpr std::size_t kPiece = 254;
  // Every byte but LF, CR and Ctrl-Z, in a cycle of 253: each piece starts
  // elsewhere in it, so a misplaced piece shows.
  std::string cycle;
  for (int b = 0; b < 256; ++b)
    if (b != '\n' && b != '\r' && b != 26) cycle += static_cast<char>(b);
  const std::uint64_t period = cycle.size();
  std::string tiled;
  while (tiled.size() < (1u << 20) - period) tiled += cycle;
  {
    std::ofstream out(pack.group(), std::ios::binary);
    for (std::uint64_t left = kSize; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, tiled.size()));
      out.write(tiled.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    ASSERT_TRUE(out.flush());
  }
  write_file(pack.list(), "old");

  expect_success(run(pack, bounded_memory()));

  const std::uint64_t pieces = (kSize + kPiece - 1) / kPiece;
  EXPECT_EQ(fs::file_size(pack.list()), 3 + 2 + kSize + 2 * pieces);
  FileStream list(pack.list());
  ASSERT_TRUE(list.next_is("old\r\n"));
  for (std::uint64_t k = 0; k < pieces; ++k) {
    const std::uint64_t start = k * kPiece;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, kSize - start));
    const std::string_view piece(tiled.data() + start % period, length);
    ASSERT_TRUE(list.next_is(piece) && list.next_is("\r\n")) << "piece " << k << ", near byte " << list.offset();
  }
  EXPECT_TRUE(list.at_end());
}

TEST_F(BigInput, MillionsOfShortLines) {
  constexpr int kLines = 2'000'000;
  std::string group, expected = "old\r\n";
  for (int i = 0; i < kLines; ++i) {
    // Every thousandth line is empty; line ends alternate between LF and CR LF.
    const std::string text = i % 1000 == 999 ? "" : "figure " + std::to_string(i);
    group += text + (i % 2 ? "\r\n" : "\n");
    expected += text + "\r\n";
  }
  group += "last without LF";
  expected += "last without LF\r\n";
  write_file(pack.group(), group);
  write_file(pack.list(), "old");

  expect_success(run(pack, bounded_memory()));

  FileStream list(pack.list());
  EXPECT_TRUE(list.next_is(expected)) << "first difference near byte " << list.offset();
  EXPECT_TRUE(list.at_end());
}

}  // namespace
