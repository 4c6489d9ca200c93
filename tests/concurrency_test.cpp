// Installers running at the same time, all appending to one list.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

std::string concurrent_line(int run, int index) {
  char head[32];
  std::snprintf(head, sizeof head, "run%d-line%05d-", run, index);
  // Lengths vary so that a torn line could not pass for another.
  return head + std::string(static_cast<std::size_t>(index % 211), static_cast<char>('a' + run));
}

// A pack whose group file holds `lines` of run `r`'s numbered lines, and
// whose list is a link to the shared one.
std::unique_ptr<Pack> pack_of_run(const Pack& shared, int r, int lines) {
  auto pack = std::make_unique<Pack>();
  std::string group;
  for (int i = 0; i < lines; ++i) group += concurrent_line(r, i) + (i % 2 ? "\r\n" : "\n");
  write_file(pack->group(), group);
  fs::create_symlink(shared.list(), pack->list());
  return pack;
}

// After "old" CR LF, run r's first counts[r] lines, each whole, once, and in
// its run's order, and nothing else.
void expect_lines_of_runs(const std::string& list, const std::vector<int>& counts) {
  ASSERT_EQ(list.substr(0, 5), "old\r\n");
  const int runs = static_cast<int>(counts.size());
  std::vector<int> next(counts.size(), 0);
  std::size_t at = 5;
  while (at < list.size()) {
    std::size_t end = list.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unended bytes at the list's end, from " << at;
    const std::string line = list.substr(at, end - at);
    int r = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "run%d-line%d-", &r, &i), 2) << "not one of ours: " << line;
    ASSERT_TRUE(r >= 0 && r < runs) << line;
    ASSERT_EQ(i, next[static_cast<std::size_t>(r)]) << "lost, repeated or out of order: " << line;
    ASSERT_EQ(line, concurrent_line(r, i)) << "torn line at byte " << at;
    ++next[static_cast<std::size_t>(r)];
    at = end + 2;
  }
  EXPECT_EQ(next, counts);
}

// Runs started together on one list: every line of every run arrives whole,
// once, and in its run's order.
void expect_every_line_once(const Target* target, int runs, int lines) {
  Pack shared;
  write_file(shared.list(), "old\r\n");
  std::vector<std::unique_ptr<Pack>> packs;
  std::vector<std::unique_ptr<Started>> started;
  for (int r = 0; r < runs; ++r) {
    packs.push_back(pack_of_run(shared, r, lines));
    started.push_back(std::make_unique<Started>(*packs.back(), Launch{.target = target, .stopped = true}));
  }
  for (auto& s : started) s->resume();
  for (int r = 0; r < runs; ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    expect_success(started[static_cast<std::size_t>(r)]->wait());
  }
  expect_lines_of_runs(read_file(shared.list()), std::vector<int>(static_cast<std::size_t>(runs), lines));
}

TEST(Concurrency, EveryLineArrivesWholeOnceAndInOrder) { expect_every_line_once(nullptr, 8, 5000); }

// Wine appends in two steps (find the end, then write there); our runs hold
// the end around their appends, so none lands on another's bytes.
TEST(Concurrency, EveryLineArrivesWholeOnceUnderWine) {
  const Target* windows = windows_target();
  if (!windows) GTEST_SKIP() << "no Windows build to run under Wine";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expect_every_line_once(windows, 4, 5000);
  }
}

// Whether a run holds the end lock on the list now: natively a lock of its
// open file on one far byte, and under Wine the server holds it for the run
// as a POSIX lock on the same byte.
bool end_lock_held(const fs::path& list) {
  Fd fd(open(list.c_str(), O_RDONLY | O_CLOEXEC));
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = off_t{1} << 62;
  probe.l_len = 1;
  return fd.get() >= 0 && fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

struct StallCase {
  std::string name;
  std::chrono::seconds stall;
  bool outlasts_the_bound;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledWindowsRun : public testing::TestWithParam<StallCase> {};

// Wine appends in two steps, so a run that appended without the end lock
// while its holder was stopped (SIGSTOP, or a terminal's Ctrl-Z) would have
// the two overwrite each other once the holder goes on. A run stopped while
// it holds the end: another run waits for it; if the stop outlasts the
// bound, the other run stops with a message and nothing of its own added,
// and either way no line of anyone's is lost or torn.
TEST_P(StalledWindowsRun, NeverMakesAnotherRunAppendWithoutTheEnd) {
  const StallCase& c = GetParam();
  const Target* windows = windows_target();
  if (!windows) GTEST_SKIP() << "no Windows build to run under Wine";
  Pack shared;
  write_file(shared.list(), "old\r\n");
  const int kStalledLines = 100000, kOtherLines = 2000;
  auto stalled_pack = pack_of_run(shared, 0, kStalledLines);
  auto other_pack = pack_of_run(shared, 1, kOtherLines);
  Started stalled(*stalled_pack, {.target = windows});
  // Stopped while it holds the end, a few blocks in.
  wait_for_list(shared, 300'000);
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 10'000) << "never seen holding the end";
    if (!end_lock_held(shared.list())) continue;
    ASSERT_EQ(kill(stalled.pid(), SIGSTOP), 0);
    wait_until_stopped(stalled);
    if (end_lock_held(shared.list())) break;
    ASSERT_EQ(kill(stalled.pid(), SIGCONT), 0);
  }
  Started other(*other_pack, {.target = windows});
  std::this_thread::sleep_for(c.stall);
  RunResult other_run;
  if (c.outlasts_the_bound) other_run = other.wait_at_most(std::chrono::seconds(60));
  ASSERT_EQ(kill(stalled.pid(), SIGCONT), 0);
  expect_success(stalled.wait());
  if (c.outlasts_the_bound) {
    EXPECT_EQ(other_run.exit_status, 1);
    EXPECT_EQ(other_run.err,
              "append-figures: ../figure_list.txt: another program held its end too long; the remaining lines "
              "were not added\r\n");
    expect_lines_of_runs(read_file(shared.list()), {kStalledLines, 0});
  } else {
    expect_success(other.wait());
    expect_lines_of_runs(read_file(shared.list()), {kStalledLines, kOtherLines});
  }
}

// A stall shorter than the bound (10 s without the list growing), and one
// longer.
INSTANTIATE_TEST_SUITE_P(Wine, StalledWindowsRun,
                         testing::Values(StallCase{"ForTwoSeconds", std::chrono::seconds(2), false},
                                         StallCase{"PastTheBound", std::chrono::seconds(12), true}),
                         [](const auto& info) { return info.param.name; });

// The native build, and the Windows build under Wine when it is given.
class RacingRuns : public testing::TestWithParam<Target> {};

// Runs that all find the list without its line end: exactly one of them adds
// it, never two (an empty line in the list) and never none. Wine starts a
// program far more slowly, so it gets fewer rounds.
TEST_P(RacingRuns, OneRunAddsAMissingLineEnd) {
  const Target& target = GetParam();
  const int kRuns = 8, kRounds = target.native ? 150 : 6;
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
    for (auto& pack : packs) {
      started.push_back(std::make_unique<Started>(*pack, Launch{.target = &target, .stopped = true}));
    }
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

INSTANTIATE_TEST_SUITE_P(Builds, RacingRuns, testing::ValuesIn(available_targets()),
                         [](const auto& info) { return info.param.name; });

// How long a run waits for a holder of the end that does not grow the list
// before it stops.
constexpr std::chrono::seconds kStalledHolderBound{10};

enum class Holder { flock_exclusive, flock_shared, fcntl_whole_file, stalled_run_of_ours, windows_program };

struct EndHolderCase {
  std::string name;
  Holder holder;
};

void PrintTo(const EndHolderCase& c, std::ostream* os) { *os << c.name; }

class EndHeldElsewhere : public testing::TestWithParam<EndHolderCase> {};

// `flock ../figure_list.txt append-figures` holds a lock our runs never
// meet. A run of ours stalled while it holds the end (its byte locked as our
// runs lock it) may be inside its cut, and another program's fcntl lock
// over the whole file keeps every run of ours out alike: the run waits the
// whole bound (a lower bound no loaded machine can break) and stops with
// nothing added, as the Windows run does for any holder.
TEST_P(EndHeldElsewhere, DelaysTheRunByItsBound) {
  const EndHolderCase& c = GetParam();
  const bool windows = c.holder == Holder::windows_program;
  const Target* target = windows ? windows_target() : nullptr;
  if (windows && !target) GTEST_SKIP() << "the Windows build is not given: source scripts/wine-env.sh first";
  Pack pack;
  write_file(pack.group(), "a\n");
  write_file(pack.list(), "old");
  Fd holder(windows ? -1 : open(pack.list().c_str(), O_RDWR | O_CLOEXEC));
  std::atomic<bool> holder_done = false;
  RunResult held_run;
  std::thread holding;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  switch (c.holder) {
    case Holder::windows_program: {
      const Target helper{"holder",
                          {target->command.front(), windows_helper("hold-file"), "../figure_list.txt", "../held",
                           "../release", "lock-end"},
                          false};
      holding = std::thread([&] {
        held_run = pack.run(helper);
        holder_done = true;
      });
      while (!holder_done && !fs::exists(pack.root() / "held")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      break;
    }
    case Holder::flock_exclusive:
    case Holder::flock_shared:
      ASSERT_EQ(flock(holder.get(), c.holder == Holder::flock_shared ? LOCK_SH : LOCK_EX), 0) << std::strerror(errno);
      break;
    case Holder::fcntl_whole_file:
      ASSERT_EQ(fcntl(holder.get(), F_SETLK, &range), 0) << std::strerror(errno);
      break;
    case Holder::stalled_run_of_ours:
      ASSERT_TRUE(hold_end_lock(holder));
      break;
  }

  const auto start = std::chrono::steady_clock::now();
  const RunResult result = run(pack, {.target = target});
  const auto took = std::chrono::steady_clock::now() - start;
  if (holding.joinable()) {
    write_file(pack.root() / "release", "");
    holding.join();
    ASSERT_EQ(held_run.exit_status, 0) << "the holder could not hold the end";
  }

  SCOPED_TRACE("took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
               " ms; standard error: " + result.err);
  if (c.holder != Holder::flock_exclusive && c.holder != Holder::flock_shared) {
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("another program held its end too long"), std::string::npos) << result.err;
    EXPECT_GE(took, kStalledHolderBound) << "the run gave up before the bound";
    EXPECT_EQ(read_file(pack.list()), "old");
  } else {
    expect_success(result);
    EXPECT_EQ(read_file(pack.list()), "old\r\na\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, EndHeldElsewhere,
                         testing::Values(EndHolderCase{"FlockExclusive", Holder::flock_exclusive},
                                         EndHolderCase{"FlockShared", Holder::flock_shared},
                                         EndHolderCase{"FcntlOverTheWholeFile", Holder::fcntl_whole_file},
                                         EndHolderCase{"AStalledRunOfOurs", Holder::stalled_run_of_ours},
                                         EndHolderCase{"ByAWindowsProgram", Holder::windows_program}),
                         [](const auto& info) { return info.param.name; });

// The end is held only for a run's first line. A run stalled after it (its
// group file a FIFO kept open) must not keep two later runs, which find the
// list unended again, waiting past the bound: each would then add a line end.
TEST(Concurrency, ARunStalledAfterItsFirstLineHoldsTheEndNoLonger) {
  signal(SIGPIPE, SIG_IGN);
  Pack stalled;
  ASSERT_EQ(mkfifo(stalled.group().c_str(), 0600), 0) << std::strerror(errno);
  write_file(stalled.list(), "old");
  Started first(stalled);
  Fd writer(open_fifo_writer(stalled.group()));
  ASSERT_GE(writer.get(), 0) << "the program never opened its group file";
  feed(writer.get(), "first\n");
  const std::string after_first = "old\r\nfirst\r\n";
  ASSERT_EQ(wait_for_list(stalled, after_first.size()), after_first);
  // The lock itself, once the run waits for its FIFO again: one kept would
  // only make the runs below wait out their bound, with the same list.
  wait_until_blocked(first.pid());
  EXPECT_FALSE(end_lock_held(stalled.list())) << "the stalled run still holds the end";
  // Another program leaves an entry without its line end.
  {
    std::ofstream other(stalled.list(), std::ios::binary | std::ios::app);
    other << "other";
  }

  std::vector<std::unique_ptr<Pack>> packs;
  std::vector<std::unique_ptr<Started>> started;
  for (const char* line : {"b\n", "c\n"}) {
    packs.push_back(std::make_unique<Pack>());
    write_file(packs.back()->group(), line);
    fs::create_symlink(stalled.list(), packs.back()->list());
    started.push_back(std::make_unique<Started>(*packs.back(), Launch{.stopped = true}));
  }
  for (auto& s : started) s->resume();
  for (auto& s : started) expect_success(s->wait_at_most(std::chrono::seconds(30)));
  const std::string state = read_file("/proc/" + std::to_string(first.pid()) + "/stat");
  EXPECT_EQ(state.substr(state.rfind(')') + 2, 1), "S") << "the stalled run was to wait for its FIFO meanwhile";

  writer.reset();
  expect_success(first.wait());
  const std::string list = read_file(stalled.list());
  EXPECT_TRUE(list == after_first + "other\r\nb\r\nc\r\n" || list == after_first + "other\r\nc\r\nb\r\n") << list;
}

// The same under Wine, where every block of lines holds the end: once the
// run waits to read more, a Windows program can take the lock (hold-file
// fails with 5 while it cannot). The run lets go right after its write, so a
// probe that comes before that is tried again.
TEST(Concurrency, AStalledWindowsRunHoldsTheEndNoLonger) {
  const Target* windows = windows_target();
  if (!windows) GTEST_SKIP() << "the Windows build is not given: source scripts/wine-env.sh first";
  Pack pack;
  Fd writer = fifo_group_with_writer(pack);
  ASSERT_GE(writer.get(), 0);
  Started stalled(pack, {.target = windows});
  feed(writer.get(), "first\n");
  ASSERT_EQ(wait_for_list(pack, 12), "old\r\nfirst\r\n");

  write_file(pack.root() / "release", "");
  const Target probe{"probe",
                     {windows->command.front(), windows_helper("hold-file"), "../figure_list.txt", "../held",
                      "../release", "lock-end"},
                     false};
  RunResult probed;
  for (int tries = 0; tries < 20; ++tries) {
    fs::remove(pack.root() / "held");
    probed = pack.run(probe);
    if (probed.exit_status != 5) break;
  }
  EXPECT_EQ(probed.exit_status, 0) << "the stalled run still holds the end";
  writer.reset();
  expect_success(stalled.wait_at_most(std::chrono::seconds(30)));
  EXPECT_EQ(read_file(pack.list()), "old\r\nfirst\r\n");
}

// A list too long to print, as its size and the bytes at both of its ends.
std::string ends_of(const fs::path& path) {
  constexpr std::size_t kShown = 12;
  const std::size_t size = fs::file_size(path);
  std::ifstream in(path, std::ios::binary);
  std::string head(std::min(kShown, size), '\0'), tail(head.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  in.seekg(static_cast<std::streamoff>(size - tail.size()));
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return std::to_string(size) + " bytes: " + head + "..." + tail;
}

// Another program's single write, held where it reaches a page of its buffer
// that is not there yet: userfaultfd stops the copy at that page until the
// test fills it, and the list's size then stays on a page boundary inside
// the other line for as long as the test needs.
class HeldWrite {
 public:
  // `line` is written from a buffer placed so that the list's page boundaries
  // fall on the buffer's own; the copy stops at the page holding line[held].
  HeldWrite(std::size_t list_size, const std::string& line, std::size_t held) {
    const std::size_t start = list_size % kPage;
    size_ = (start + line.size() + kPage - 1) / kPage * kPage;
    const std::size_t first_held = (start + held) / kPage * kPage;
    buffer_ = map(size_);
    rest_ = map(size_ - first_held);
    if (!buffer_ || !rest_) return;
    std::memcpy(buffer_ + start, line.data(), first_held - start);
    std::memcpy(rest_, line.data() + (first_held - start), line.size() - (first_held - start));
    uffd_ = Fd(static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC)));
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    uffdio_register range{.range = {reinterpret_cast<std::uintptr_t>(buffer_ + first_held), size_ - first_held},
                          .mode = UFFDIO_REGISTER_MODE_MISSING,
                          .ioctls = 0};
    if (uffd_.get() < 0 || ioctl(uffd_.get(), UFFDIO_API, &api) != 0 ||
        ioctl(uffd_.get(), UFFDIO_REGISTER, &range) != 0) {
      uffd_.reset();
      return;
    }
    data_ = {buffer_ + start, line.size()};
    copy_ = {.dst = range.range.start,
             .src = reinterpret_cast<std::uintptr_t>(rest_),
             .len = range.range.len,
             .mode = 0,
             .copy = 0};
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;
  ~HeldWrite() {
    if (writer_.joinable()) {
      release();
      writer_.join();
    }
    if (buffer_) munmap(buffer_, size_);
    if (rest_) munmap(rest_, copy_.len);
  }

  // Without userfaultfd for faults in the kernel's copies (as root it works).
  bool usable() const { return uffd_.get() >= 0; }

  // Starts the write and returns once it is held.
  testing::AssertionResult start(int fd) {
    writer_ = std::thread([this, fd] { result_ = write(fd, data_.data(), data_.size()); });
    uffd_msg message{};
    if (read(uffd_.get(), &message, sizeof message) != sizeof message || message.event != UFFD_EVENT_PAGEFAULT) {
      return testing::AssertionFailure() << "the write was never held: " << std::strerror(errno);
    }
    return testing::AssertionSuccess();
  }

  void release() {
    if (!released_) ioctl(uffd_.get(), UFFDIO_COPY, &copy_);
    released_ = true;
  }

  // The write's result, once released.
  ssize_t finish() {
    release();
    writer_.join();
    return result_;
  }

 private:
  static char* map(std::size_t size) {
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : static_cast<char*>(at);
  }

  static inline const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size_ = 0;
  char* buffer_ = nullptr;
  char* rest_ = nullptr;
  std::string_view data_;
  Fd uffd_;
  uffdio_copy copy_{};
  bool released_ = false;
  std::thread writer_;
  ssize_t result_ = -1;
};

// Whether the program sleeps in a short wait of its own, as it does only
// while watching the list's end.
bool pausing(pid_t pid) {
  std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  syscall_file >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Another program appends a long line in one write, which the kernel carries
// out a part at a time, while our run starts: the list's size then stops on
// a page boundary inside that line. Our first line must follow the other
// line's LF, with no line end of ours before it. The other write is held
// there until our run is seen watching the end, and then let go.
TEST(Concurrency, AnotherProgramsLongWriteInProgressAtStart) {
  constexpr int kRounds = 20;
  // Beyond the largest part the kernel copies at once (a 2 MiB folio), so
  // that the write is held with part of the line in the list.
  constexpr std::size_t kOtherLineSize = 4 << 20, kHeldAt = 3 << 20;
  const std::string old = "old\r\n";
  const std::string other_line = std::string(kOtherLineSize - 1, 'o') + "\n";
  // The other line is all 'o', so the size and both ends tell whether our
  // line came after it, whole and alone.
  const std::string expected =
      std::to_string(old.size() + other_line.size() + 6) + " bytes: old\r\nooooooo...ooooo\nours\r\n";
  signal(SIGPIPE, SIG_IGN);
  Pack pack;
  // Our run looks at the list's end as soon as its first line arrives, so a
  // FIFO lets the test say when.
  ASSERT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  constexpr std::chrono::milliseconds kSettleWatch{100};
  int watched = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(pack.list(), old);
    HeldWrite other_write(old.size(), other_line, kHeldAt);
    if (!other_write.usable()) GTEST_SKIP() << "userfaultfd is not available: " << std::strerror(errno);
    Started ours(pack);
    Fd group(open_fifo_writer(pack.group()));
    ASSERT_GE(group.get(), 0) << "the program never opened its group file";
    wait_until_blocked(ours.pid());

    Fd other(open(pack.list().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(other.get(), 0) << std::strerror(errno);
    ASSERT_TRUE(other_write.start(other.get()));
    const std::size_t held_size = fs::file_size(pack.list());
    ASSERT_TRUE(held_size > old.size() && held_size % static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) == 0)
        << "held at " << held_size << " bytes, not on a page boundary inside the other line";
    const auto fed = std::chrono::steady_clock::now();
    feed(group.get(), "ours\n");
    group.reset();
    const auto bound = fed + std::chrono::seconds(10);
    bool watching = false;
    while (!(watching = pausing(ours.pid())) && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    const ssize_t result = other_write.finish();
    const auto done = std::chrono::steady_clock::now();
    expect_success(ours.wait());

    ASSERT_EQ(result, static_cast<ssize_t>(other_line.size())) << std::strerror(errno);
    // The watch is promised for a tenth of a second from its first look,
    // which comes after our line arrived: only a write done within that
    // tenth of the feed was surely watched to its end. A busy machine may
    // slow the test past it; such a round says nothing either way.
    if (!watching || done - fed >= kSettleWatch) continue;
    ++watched;
    EXPECT_EQ(ends_of(pack.list()), expected);
  }
  RecordProperty("watched_rounds", watched);
  if (watched == 0) GTEST_SKIP() << "no round was let go inside the watch: the machine is too busy";
}

}  // namespace
