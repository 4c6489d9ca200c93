// Messages on a console. Wine gives a console to a program whose standard
// streams are a terminal, so the Windows build run on a pseudo-terminal
// writes its messages with WriteConsoleW, and the terminal shows what a
// user in a console window would read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_runner.h"

extern char** environ;

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
    // Wide enough that no message wraps.
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 200;
    ioctl(master_, TIOCSWINSZ, &size);
    name_ = ptsname(master_);
    // Held here too, so the terminal stays open whichever of Wine's
    // processes lets go of it last.
    slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open " + name_);
  }
  ~Terminal() {
    close(slave_);
    close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& name() const { return name_; }

  // Adds whatever the terminal shows within `wait` to `screen`.
  void read_into(std::string& screen, std::chrono::milliseconds wait) const {
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

struct TerminalRun {
  int exit_status = -1;  // -1 when it did not exit on its own
  std::string screen;
};

// Runs `words` in `folder` with its standard streams on a new terminal, as
// the first process of a session that has that terminal, and reads the
// terminal until the run has ended and `awaited` has been shown. Wine's
// helper processes may keep the terminal open after the program ends, so no
// end of file is waited for; a run that hangs is ended at a deadline.
TerminalRun run_on_terminal(std::vector<std::string> words, const fs::path& folder, const std::string& awaited) {
  Terminal terminal;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, terminal.name().c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + words.front());

  TerminalRun run;
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  std::optional<Clock::time_point> ended;
  for (;;) {
    terminal.read_into(run.screen, std::chrono::milliseconds(100));
    int status = 0;
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
      ended = Clock::now();
      if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    }
    const bool shown = run.screen.find(awaited) != std::string::npos;
    // The console may still be passing text on when the program has ended.
    if (ended && (shown || Clock::now() > *ended + std::chrono::seconds(10))) break;
    if (!ended && Clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
  }
  return run;
}

TEST(ConsoleTest, MessagesOnAConsoleAreInTheUsersLanguage) {
  const Target* windows = windows_target();
  if (!windows || windows_helper("system-message").empty()) {
    GTEST_SKIP() << "needs the Windows build (APPEND_FIGURES_WINE and APPEND_FIGURES_WINDOWS_BUILD)";
  }
  struct Language {
    std::string name, locale;
    std::vector<std::string> environment;
  };
  auto in = [](const std::string& locale) {
    return Language{locale, locale, {"env", "LANG=" + locale, "LC_ALL=" + locale}};
  };
  // Russian messages with the C locale's code pages (437), which have no
  // Cyrillic: only wide-character output shows them right on the console,
  // while code-page bytes would come out as "?".
  const Language russian_in_code_page_437{
      "Russian, code page 437",
      "ru_RU.UTF-8",
      {"env", "-u", "LC_ALL", "-u", "LC_CTYPE", "LANG=C.UTF-8", "LC_MESSAGES=ru_RU.UTF-8"}};
  for (const Language& language : {in("ru_RU.UTF-8"), in("pt_BR.UTF-8"), in("ja_JP.UTF-8"), russian_in_code_page_437}) {
    SCOPED_TRACE(language.name);
    // Wine writes to the terminal in the locale's charset, and without the
    // locale every character outside ASCII becomes "?".
    const locale_t installed = newlocale(LC_ALL_MASK, language.locale.c_str(), locale_t{});
    ASSERT_NE(installed, locale_t{}) << "the " << language.locale
                                     << " locale is missing: scripts/install-deps.sh windows generates it";
    freelocale(installed);

    const std::vector<std::string>& in_language = language.environment;
    const std::string reason = system_message(*windows, in_language, 2);  // ERROR_FILE_NOT_FOUND
    ASSERT_TRUE(std::any_of(reason.begin(), reason.end(), [](char c) { return c & 0x80; }))
        << "the system's text is not in the language asked for: " << reason;

    Pack pack;  // no group file
    std::vector<std::string> words = in_language;
    words.insert(words.end(), windows->command.begin(), windows->command.end());
    const std::string expected = "append-figures: " + std::string(kGroupFile) + ": " + reason;
    TerminalRun run = run_on_terminal(words, pack.installer(), expected);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.screen.find(expected), std::string::npos) << "the terminal showed: " << run.screen;
  }
}

}  // namespace
