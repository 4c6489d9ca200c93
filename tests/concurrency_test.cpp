// Installers running at the same time, all appending to one list.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// Runs started together on one list: every line of every run arrives whole,
// once, and in its run's order.
void expect_every_line_once(const Target* target, int runs, int lines) {
  Pack shared;
  write_file(shared.list(), "old\r\n");
  std::vector<std::unique_ptr<Pack>> packs;
  std::vector<std::unique_ptr<Started>> started;
  for (int r = 0; r < runs; ++r) {
    packs.push_back(std::make_unique<Pack>());
    std::string group;
    for (int i = 0; i < lines; ++i) group += concurrent_line(r, i) + (i % 2 ? "\r\n" : "\n");
    write_file(packs.back()->group(), group);
    fs::create_symlink(shared.list(), packs.back()->list());
    started.push_back(std::make_unique<Started>(*packs.back(), Launch{.target = target, .stopped = true}));
  }
  for (auto& s : started) s->resume();
  for (int r = 0; r < runs; ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    expect_success(started[static_cast<std::size_t>(r)]->wait());
  }

  const std::string list = read_file(shared.list());
  ASSERT_EQ(list.substr(0, 5), "old\r\n");
  std::vector<int> next(static_cast<std::size_t>(runs), 0);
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
  for (int r = 0; r < runs; ++r) EXPECT_EQ(next[static_cast<std::size_t>(r)], lines) << "run " << r;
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

// Another program appends a long line in one write, which the kernel carries
// out a page at a time, while our run starts: the list's size then stops on
// page boundaries inside that line for a moment. Our first line must follow
// the other line's LF, with no line end of ours before it.
TEST(Concurrency, AnotherProgramsLongWriteInProgressAtStart) {
  constexpr int kRounds = 20;
  // Long enough to be under way when our run looks at the list's end, short
  // enough to end well within the time the program watches that end.
  constexpr std::size_t kOtherLineSize = 16 << 20;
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
  // The first write of this size is slow while the system finds the memory;
  // later ones reuse it.
  write_file(pack.list(), old + other_line);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Cut back rather than emptied and written again, which would have the
    // file system write the whole list to disk on close.
    fs::resize_file(pack.list(), old.size());
    Started ours(pack);
    Fd group(open_fifo_writer(pack.group()));
    ASSERT_GE(group.get(), 0) << "the program never opened its group file";
    wait_until_blocked(ours.pid());

    Fd other(open(pack.list().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(other.get(), 0) << std::strerror(errno);
    std::atomic<bool> written = false;
    ssize_t result = -1;
    std::thread writer([&] {
      result = write(other.get(), other_line.data(), other_line.size());
      written = true;
    });
    // Our first line arrives once the other write is under way.
    while (!written && fs::file_size(pack.list()) == old.size()) std::this_thread::yield();
    feed(group.get(), "ours\n");
    group.reset();
    writer.join();
    expect_success(ours.wait());

    ASSERT_EQ(result, static_cast<ssize_t>(other_line.size())) << std::strerror(errno);
    EXPECT_EQ(ends_of(pack.list()), expected);
  }
}

}  // namespace
