// Standard streams closed at start: a file the program opens must not take
// the place of one, or a message meant for standard error could land in the
// list.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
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

}  // namespace
