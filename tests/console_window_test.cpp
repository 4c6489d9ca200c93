// The Windows build in a real console window: Wine draws one on a virtual X
// server (Xvfb), and xdotool types into it or clicks its close button as a
// user would. The program is started as Explorer starts a double-clicked
// console program, in a console of its own, by a helper that reports its
// exit code in full.
//
// Ctrl-C typed into the window reaches the program's handler. Wine 8 turns
// neither Ctrl-Break nor the close button into a console event: Ctrl-Break
// arrives only as a key, and closing the window ends the program without
// running its handler, with exit code 0. Those rows hold what Wine leaves
// (whole lines, no hang) and say which way the run went, so that a Wine that
// delivers the event is held to the handler's promise instead.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "launcher.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr unsigned long kCtrlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT
// Bounds that only a hang reaches.
constexpr auto kNoRunLastsLonger = 300s;
// Wine's desktop took over a minute to come up once on a loaded machine.
constexpr auto kNoWindowTakesLonger = 180s;

bool on_path(const std::string& command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// A virtual X server on a display of its own, ended with the test.
class XServer {
 public:
  XServer() {
    int ready[2];
    if (pipe(ready) != 0) return;
    // Xvfb writes the display number it took to the descriptor given.
    std::string fd = std::to_string(ready[1]);
    std::vector<std::string> words = {"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test even when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(ready[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(ready[1]);
    char number[16] = {};
    std::size_t got = 0;
    ssize_t n = 0;
    while (got < sizeof number - 1 && (n = read(ready[0], number + got, sizeof number - 1 - got)) > 0) {
      got += static_cast<std::size_t>(n);
      if (number[got - 1] == '\n') break;
    }
    close(ready[0]);
    if (pid_ > 0 && got > 1) display_ = ":" + std::string(number, got - 1);
  }
  ~XServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Empty when it did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// What xdotool printed, without its last line end.
std::string xdotool(const std::string& arguments) {
  std::string output;
  // Bounded, since --sync waits for as long as the window takes.
  if (FILE* pipe = popen(("timeout 60 xdotool " + arguments + " 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// One thing a user does to the window, and what Wine 8 does when it does not
// hand it to the program as a console event.
struct WindowCase {
  const char* name;
  const char* event;
  void (*act)(const std::string& window);
  enum { kMustBeDelivered, kRunsToItsEnd, kEndsWithZero } when_not_delivered;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class ConsoleWindow : public testing::TestWithParam<WindowCase> {
 protected:
  void SetUp() override {
    target_ = windows_target();
    if (!target_) GTEST_SKIP() << "the Windows build is not given: source scripts/wine-env.sh first";
    if (!on_path("Xvfb") || !on_path("xdotool")) {
      GTEST_SKIP() << "Xvfb or xdotool is missing: scripts/install-deps.sh windows installs them";
    }
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb did not start, so there is no console window to try";
    setenv("DISPLAY", x_.display().c_str(), 1);
  }
  const Target* target_ = nullptr;
  XServer x_;
};

TEST_P(ConsoleWindow, EndsWithWholeLines) {
  const WindowCase& c = GetParam();
  const std::string old = "old\r\n";
  const NumberedLines lines = numbered_lines(old, 100'000, 100);
  Pack pack;
  write_file(pack.group(), lines.group);
  write_file(pack.list(), old);

  // Wine's session here has no display; a desktop of the run's own has ours.
  const Target in_window{
      "console window",
      {target_->command.front(), "explorer", "/desktop=figures-" + std::to_string(getpid()) + "-" + c.name + ",800x600",
       windows_helper("new-console"), target_->command.back()},
      false};
  Started run(pack, {.target = &in_window});
  std::string window;
  for (auto deadline = std::chrono::steady_clock::now() + kNoWindowTakesLonger;
       window.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    window = xdotool("search --name 'append-figures\\.exe$'");
  }
  if (window.empty()) {
    const RunResult ended = run.wait_at_most(1s);
    FAIL() << "no console window appeared; the desktop's run ended with status " << ended.exit_status << ", signal "
           << ended.signal << ": " << ended.err;
  }
  ASSERT_EQ(window.find('\n'), std::string::npos) << "more than one window: " << window;
  // Under way, and well short of its end.
  ASSERT_GT(wait_for_list(pack, old.size() + 100'000).size(), old.size()) << "the run never started writing";
  c.act(window);

  const RunResult result = run.wait_at_most(kNoRunLastsLonger);
  ASSERT_EQ(result.exit_status, 0) << "the run hung: " << result.err;
  ASSERT_FALSE(result.out.empty()) << "the helper could not start the program: " << result.err;
  const unsigned long exit_code = std::stoul(result.out, nullptr, 16);
  const std::string list = read_file(pack.list());
  ASSERT_TRUE(lines.is_whole_prefix(list));
  if (exit_code == kCtrlCExit) {
    EXPECT_NE(list, lines.expected) << "the stop came only after the run's end";
    return;
  }
  ASSERT_NE(c.when_not_delivered, WindowCase::kMustBeDelivered)
      << c.event << " must reach the handler: exit code " << std::hex << exit_code;
  std::cout << "NOTICE: this Wine did not deliver " << c.event << ": the run ended with exit code " << std::hex
            << exit_code << std::dec << " after " << list.size() << " of " << lines.expected.size() << " bytes\n";
  EXPECT_EQ(exit_code, 0u);
  if (c.when_not_delivered == WindowCase::kRunsToItsEnd) {
    EXPECT_EQ(list, lines.expected) << "a key that stops nothing must not cut the run short";
  }
}

void type(const std::string& window, const char* keys) { xdotool("windowfocus --sync " + window + " key " + keys); }

INSTANTIATE_TEST_SUITE_P(
    Wine, ConsoleWindow,
    testing::Values(WindowCase{"CtrlCTyped", "CTRL_C_EVENT", [](const std::string& w) { type(w, "ctrl+c"); },
                               WindowCase::kMustBeDelivered},
                    WindowCase{"CtrlBreakTyped", "CTRL_BREAK_EVENT",
                               [](const std::string& w) { type(w, "ctrl+Break"); }, WindowCase::kRunsToItsEnd},
                    WindowCase{"CloseButtonClicked", "CTRL_CLOSE_EVENT",
                               [](const std::string& w) {
                                 // The close button sits at the right end of the title bar Wine draws.
                                 const std::string geometry = xdotool("getwindowgeometry --shell " + w);
                                 const auto width = geometry.find("WIDTH=");
                                 ASSERT_NE(width, std::string::npos) << geometry;
                                 const int x = std::stoi(geometry.substr(width + 6)) - 12;
                                 xdotool("mousemove --window " + w + " " + std::to_string(x) + " 12 click 1");
                               },
                               WindowCase::kEndsWithZero}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
