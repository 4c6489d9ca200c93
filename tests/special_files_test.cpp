// Standard streams closed at start: a file the program opens must not take
// the place of one, or a message meant for standard error could land in the
// list. A list that is a FIFO: the program writes it only, never reads its
// own lines, waits for a reader and ends when the reader goes away.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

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

// A group file and a list that only look alike are not one file: the run
// appends, or with nothing to read ends quietly, instead of refusing the
// group file as the list itself.

// Two fresh tmpfs mounts in a pack, unmounted again when done. Files created
// in the same order on each get equal inode numbers.
class TwoMounts {
 public:
  explicit TwoMounts(const Pack& pack) : first_(pack.root() / "first"), second_(pack.root() / "second") {
    fs::create_directory(first_);
    fs::create_directory(second_);
    mounted_ = mount("figures-first", first_.c_str(), "tmpfs", 0, "size=1m") == 0;
    error_ = errno;
    if (!mounted_) return;
    second_mounted_ = mount("figures-second", second_.c_str(), "tmpfs", 0, "size=1m") == 0;
    error_ = errno;
  }
  TwoMounts(const TwoMounts&) = delete;
  TwoMounts& operator=(const TwoMounts&) = delete;
  ~TwoMounts() {
    if (second_mounted_) umount2(second_.c_str(), MNT_DETACH);
    if (mounted_) umount2(first_.c_str(), MNT_DETACH);
  }
  bool ready() const { return mounted_ && second_mounted_; }
  int error() const { return error_; }
  const fs::path& first() const { return first_; }
  const fs::path& second() const { return second_; }

 private:
  fs::path first_, second_;
  bool mounted_ = false, second_mounted_ = false;
  int error_ = 0;
};

struct LookalikeCase {
  std::string name;
  bool on_two_mounts;  // else both are links to /dev/null
  std::string expected_list;
};

void PrintTo(const LookalikeCase& c, std::ostream* os) { *os << c.name; }

class LookalikeFiles : public testing::TestWithParam<LookalikeCase> {};

TEST_P(LookalikeFiles, AreNotRefusedAsTheListItself) {
  const LookalikeCase& c = GetParam();
  Pack pack;
  std::optional<TwoMounts> mounts;
  fs::path list_file = "/dev/null";
  if (c.on_two_mounts) {
    mounts.emplace(pack);
    if (!mounts->ready()) GTEST_SKIP() << "cannot mount tmpfs here (needs root): " << std::strerror(mounts->error());
    write_file(mounts->first() / "group", "a\nb\n");
    list_file = mounts->second() / "list";
    write_file(list_file, "old\r\n");
    struct stat group_st {
    }, list_st{};
    ASSERT_EQ(stat((mounts->first() / "group").c_str(), &group_st), 0);
    ASSERT_EQ(stat(list_file.c_str(), &list_st), 0);
    ASSERT_EQ(group_st.st_ino, list_st.st_ino) << "the two mounts gave the files different inode numbers";
    ASSERT_NE(group_st.st_dev, list_st.st_dev);
    fs::create_symlink(mounts->first() / "group", pack.group());
  } else {
    fs::create_symlink("/dev/null", pack.group());
  }
  fs::create_symlink(list_file, pack.list());

  expect_success(run(pack));
  EXPECT_EQ(read_file(list_file), c.expected_list);
}

INSTANTIATE_TEST_SUITE_P(Cases, LookalikeFiles,
                         testing::Values(LookalikeCase{"EqualInodesOnTwoFileSystems", true, "old\r\na\r\nb\r\n"},
                                         LookalikeCase{"BothLinksToDevNull", false, ""}),
                         [](const auto& info) { return info.param.name; });

// A reader that stops reading keeps the message waiting: a stop still ends
// the run at once, by its signal, before the list is touched. SIGPIPE sent
// by another process is a stop like any other there.
TEST(StandardStreams, AStopEndsARunWaitingToWriteItsMessage) {
  for (int stop : {SIGTERM, SIGPIPE, SIGINT}) {
    SCOPED_TRACE(strsignal(stop));
    Pack pack;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Fd reader(ends[0]), writer(ends[1]);
    fcntl(writer.get(), F_SETFL, O_NONBLOCK);
    const std::string page(4096, 'x');
    while (write(writer.get(), page.data(), page.size()) > 0) {
    }
    fcntl(writer.get(), F_SETFL, 0);

    Started started(pack, {.stderr_fd = writer.get()});
    wait_until_blocked(started.pid());
    kill(started.pid(), stop);
    RunResult result = started.wait_at_most(std::chrono::seconds(10));

    EXPECT_EQ(result.signal, stop);
    EXPECT_FALSE(fs::exists(pack.list())) << "nothing is opened after a stop";
  }
}

// Standard error a pipe inherited non-blocking, which another writer fills
// between the program's poll and its write: the write finds no room
// (EAGAIN), and the program waits again until the reader reads, then writes
// its message whole, in one piece.
TEST(StandardStreams, ANonBlockingPipeFilledByAnotherWriterStillGetsTheWholeMessage) {
  if (kSanitized) GTEST_SKIP() << kNoShimWhenSanitized;
  Pack pack;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  Fd reader(ends[0]), writer(ends[1]);
  const std::string page(4096, '\0');
  while (write(writer.get(), page.data(), page.size()) > 0) {
  }
  while (write(writer.get(), page.data(), 1) > 0) {
  }
  int full = 0;
  ASSERT_EQ(ioctl(reader.get(), FIONREAD, &full), 0);

  Started started(pack, {.stderr_fd = writer.get(), .prefix = with_faults({"FIGURES_FAULT_RIVAL_ON_STDERR=1"})});
  writer.reset();
  wait_until_blocked(started.pid());
  std::string err;
  // Reads `size` bytes, or to the end when none is given.
  auto drain = [&](std::optional<std::size_t> size) {
    char block[4096];
    for (std::size_t done = 0; !size || done < *size;) {
      pollfd ready{reader.get(), POLLIN, 0};
      if (poll(&ready, 1, 30'000) <= 0) return false;
      const ssize_t n = read(reader.get(), block, size ? std::min(sizeof block, *size - done) : sizeof block);
      if (n <= 0) return n == 0 && !size;
      err.append(block, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  // A page of what the test wrote, making room; then, with nothing more read,
  // the rival fills it, and the program's write after it meets a full pipe.
  ASSERT_TRUE(drain(page.size()));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int now = 0;
  while (ioctl(reader.get(), FIONREAD, &now) == 0 && now < full && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(now, full) << "the rival never filled the pipe";
  wait_until_blocked(started.pid());
  ASSERT_TRUE(drain(std::nullopt)) << "standard error never ended";
  const RunResult result = started.wait_at_most(std::chrono::seconds(30));

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  const std::string message = "append-figures: group19_figures.txt: No such file or directory\n";
  EXPECT_NE(err.find(message), std::string::npos) << "the message, whole and in one piece";
  std::erase(err, '\0');
  EXPECT_EQ(err, message);
}

// Another program's lease on the list is broken for us, as for a shell's >>:
// the run waits for its holder to let go instead of failing.
int leased_list = -1;
void let_go_of_lease(int) { fcntl(leased_list, F_SETLEASE, F_UNLCK); }

TEST(SpecialFiles, AListUnderALeaseIsAppendedOnceItsHolderLetsGo) {
  Pack pack;
  write_file(pack.group(), "a\n");
  write_file(pack.list(), "old\r\n");
  Fd holder(open(pack.list().c_str(), O_RDONLY | O_CLOEXEC));
  leased_list = holder.get();
  struct sigaction on_break {};
  on_break.sa_handler = let_go_of_lease;
  struct sigaction before {};
  sigaction(SIGIO, &on_break, &before);
  if (fcntl(holder.get(), F_SETLEASE, F_RDLCK) != 0) {
    sigaction(SIGIO, &before, nullptr);
    GTEST_SKIP() << "no lease on this file system: " << std::strerror(errno);
  }

  RunResult result = run(pack);
  sigaction(SIGIO, &before, nullptr);

  expect_success(result);
  EXPECT_EQ(read_file(pack.list()), "old\r\na\r\n");
}

// A message nobody reads: the run goes on as if it had been read, and its
// status still says it failed.
TEST(StandardStreams, AnUnreadStandardErrorDoesNotStopTheRun) {
  Pack pack;

  RunResult result = run(pack, {.stderr_unread = true});

  EXPECT_EQ(result.signal, 0) << "the message's SIGPIPE must not stop the run";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(fs::exists(pack.list())) << "the list is created without a group file";
}

// A list that is a FIFO.

constexpr std::chrono::seconds kGenerousBound{10};

// Lines of one length, so that a line boundary is a multiple of it; far more
// of them than a pipe holds.
constexpr std::size_t kLineLength = 100, kWrittenLine = kLineLength + 2;
constexpr int kLines = 4'000;

struct NumberedLines {
  std::string group, list;
};

NumberedLines numbered_lines() {
  NumberedLines lines;
  for (int i = 0; i < kLines; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%06d-", i);
    const std::string line = head + std::string(kLineLength - 7, static_cast<char>('a' + i % 26));
    lines.group += line + "\n";
    lines.list += line + "\r\n";
  }
  return lines;
}

// The list made a FIFO and opened for reading before the program starts, so
// that the program need not wait for its reader.
Fd list_fifo_reader(const Pack& pack) {
  if (mkfifo(pack.list().c_str(), 0600) != 0) return Fd();
  return Fd(open(pack.list().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// What arrives until the writer closes its end, or `at_most` bytes.
std::string drain(int fd, std::size_t at_most = std::string::npos) {
  std::string arrived;
  char block[65536];
  while (arrived.size() < at_most) {
    // Until a writer has come, a read would see the end at once; poll waits.
    pollfd ready{fd, POLLIN, 0};
    const int timeout = static_cast<int>(std::chrono::milliseconds(kGenerousBound).count());
    if (poll(&ready, 1, timeout) != 1) break;
    const ssize_t n = read(fd, block, std::min(sizeof block, at_most - arrived.size()));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    arrived.append(block, static_cast<std::size_t>(n));
  }
  return arrived;
}

struct FifoListCase {
  std::string name;
  bool reader_leaves;  // after a few bytes, while the program still writes
  bool sigpipe_ignored;
};

void PrintTo(const FifoListCase& c, std::ostream* os) { *os << c.name; }

class FifoList : public testing::TestWithParam<FifoListCase> {};

TEST_P(FifoList, LinesGoToTheReaderAndALeavingReaderEndsTheRun) {
  const FifoListCase& c = GetParam();
  Pack pack;
  const NumberedLines lines = numbered_lines();
  write_file(pack.group(), lines.group);
  Fd reader = list_fifo_reader(pack);
  ASSERT_GE(reader.get(), 0) << std::strerror(errno);
  Launch how;
  if (c.sigpipe_ignored) how.ignored_signals = {SIGPIPE};
  Started program(pack, how);

  const std::string arrived = drain(reader.get(), c.reader_leaves ? 5 : std::string::npos);
  reader.reset();
  RunResult result = program.wait_at_most(kGenerousBound);

  if (!c.reader_leaves) {
    expect_success(result);
    EXPECT_TRUE(arrived == lines.list) << "not every line arrived whole";
  } else if (!c.sigpipe_ignored) {
    EXPECT_EQ(result.signal, SIGPIPE) << "a run whose reader has gone must end, as a pipeline expects";
    EXPECT_EQ(result.out + result.err, "");
  } else {
    expect_list_failure(result, EPIPE);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoList,
                         testing::Values(FifoListCase{"ReaderTakesAll", false, false},
                                         FifoListCase{"ReaderLeaves", true, false},
                                         FifoListCase{"ReaderLeavesWithSigpipeIgnored", true, true}),
                         [](const auto& info) { return info.param.name; });

// Opened for reading too, the program would be its own reader: it would not
// wait, and its lines would be lost with status 0.
TEST(FifoListWithoutReader, TheRunWaitsForOneUntilStopped) {
  Pack pack;
  write_file(pack.group(), "a\nb\n");
  ASSERT_EQ(mkfifo(pack.list().c_str(), 0600), 0) << std::strerror(errno);
  Started program(pack);
  wait_until_blocked(program.pid());

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  RunResult result = program.wait_at_most(kGenerousBound);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out + result.err, "");
}

// Blocked writing a full FIFO, the program is stopped: it ends by the signal
// while the pipe stays full, and at most the line it was writing may follow,
// whole, and nothing of the rest of what it has read.
TEST(FifoListStop, NothingIsWrittenAfterTheLineInProgress) {
  Pack pack;
  const NumberedLines lines = numbered_lines();
  write_file(pack.group(), lines.group);
  Fd reader = list_fifo_reader(pack);
  ASSERT_GE(reader.get(), 0) << std::strerror(errno);
  // One page: the program blocks early in its first read block, with most
  // of that block's lines still to write.
  ASSERT_GE(fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
  Started program(pack);
  wait_until_blocked(program.pid());
  int before_stop = 0;
  ASSERT_EQ(ioctl(reader.get(), FIONREAD, &before_stop), 0);
  ASSERT_GT(before_stop, 0) << "the program never wrote";

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  // Not drained before the run has ended: a signal held off during the write
  // would let the program go on only once the reader reads again.
  RunResult result = program.wait_at_most(kGenerousBound);
  const std::string arrived = drain(reader.get());

  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(arrived.size() % kWrittenLine, 0u) << "torn line";
  EXPECT_TRUE(lines.list.compare(0, arrived.size(), arrived) == 0) << "not the lines the run had to append";
  EXPECT_LE(arrived.size() - static_cast<std::size_t>(before_stop), kWrittenLine)
      << "more than the line in progress was written after the stop";
}

// A group file that is the list, a FIFO: nothing has either end open, so
// opening it for reading must not wait for a writer before the two are
// compared.
struct FifoItselfCase {
  std::string name;
  bool symbolic;
};

void PrintTo(const FifoItselfCase& c, std::ostream* os) { *os << c.name; }

class GroupFileIsAFifoList : public testing::TestWithParam<FifoItselfCase> {};

TEST_P(GroupFileIsAFifoList, IsRefused) {
  Pack pack;
  ASSERT_EQ(mkfifo(pack.list().c_str(), 0600), 0) << std::strerror(errno);
  if (GetParam().symbolic) {
    fs::create_symlink(pack.list(), pack.group());
  } else {
    fs::create_hard_link(pack.list(), pack.group());
  }
  Started program(pack);

  RunResult result = program.wait_at_most(kGenerousBound);

  EXPECT_EQ(result.signal, 0) << "killed after waiting";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "append-figures: group19_figures.txt: is the figure list itself\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupFileIsAFifoList,
                         testing::Values(FifoItselfCase{"HardLink", false}, FifoItselfCase{"SymbolicLink", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
