#include "launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "text_model.h"

namespace testing_support {

using namespace std::string_literals;

namespace {

bool redirect(int fd, const char* path, int flags) {
  int opened = open(path, flags, 0666);
  // Opened on fd itself when the test runner started with it closed.
  if (opened == fd) return true;
  return opened >= 0 && dup2(opened, fd) == fd && close(opened) == 0;
}

}  // namespace

const std::string& program() {
  static const std::string path = available_targets().front().command.front();
  return path;
}

Started::Started(const Pack& pack, const Launch& how) {
  std::string capture = (fs::temp_directory_path() / "figures-fault-XXXXXX").string();
  if (!mkdtemp(capture.data())) throw std::runtime_error("mkdtemp failed");
  capture_ = capture;
  // Everything the child needs is prepared here: after fork it may only
  // make async-signal-safe calls.
  const std::string out = (capture_ / "out").string(), err = (capture_ / "err").string();
  // Present even when a signal ends the child before its redirections.
  write_file(out, "");
  write_file(err, "");
  const std::string dir = how.folder.empty() ? pack.installer().string() : how.folder.string();
  std::vector<std::string> words = how.prefix;
  const std::vector<std::string> command = how.target ? how.target->command : std::vector<std::string>{program()};
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<int> defaults = terminating_signals();
  defaults.push_back(SIGXFSZ);

  // A signal sent before the child has set its dispositions waits until it
  // has, instead of meeting the test runner's.
  // Through the system call, since the C library's own leaves out the two
  // signals it keeps for its threads, and handles them in the test runner.
  sigset_t runner_mask;
  sigemptyset(&runner_mask);
  const std::uint64_t all = ~std::uint64_t{0};
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &runner_mask, sizeof all);
  const pid_t runner = getpid();
  pid_ = fork();
  if (pid_ != 0) syscall(SYS_rt_sigprocmask, SIG_SETMASK, &runner_mask, nullptr, sizeof all);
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
    int unread[2];
    if (how.stderr_unread &&
        (pipe(unread) != 0 || dup2(unread[1], 2) != 2 || close(unread[0]) != 0 || close(unread[1]) != 0))
      _exit(127);
    if (how.stderr_fd >= 0 && dup2(how.stderr_fd, 2) != 2) _exit(127);
    // The test runner's own dispositions and mask must not leak into the run.
    // The C library's two, which sigaction refuses, through the system call:
    // an action all zero is the default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    const std::uint64_t kernel_default[4] = {};
    for (int sig : defaults) {
      if (sigaction(sig, &dfl, nullptr) != 0) syscall(SYS_rt_sigaction, sig, kernel_default, nullptr, sizeof all);
    }
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    // The two the C library refuses are ignored through the system call: an
    // action of SIG_IGN and nothing else.
    const std::uint64_t kernel_ignore[4] = {reinterpret_cast<std::uint64_t>(SIG_IGN)};
    for (int sig : how.ignored_signals) {
      if (sigaction(sig, &ign, nullptr) != 0) syscall(SYS_rt_sigaction, sig, kernel_ignore, nullptr, sizeof all);
    }
    std::uint64_t blocked = 0;
    for (int sig : how.blocked_signals) blocked |= std::uint64_t{1} << (sig - 1);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &blocked, nullptr, sizeof blocked);
    if (how.file_size_limit) {
      rlimit limit{*how.file_size_limit, *how.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("launch: RLIMIT_FSIZE\n");
    }
    if (how.address_space_limit) {
      rlimit limit{*how.address_space_limit, *how.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) fail("launch: RLIMIT_AS\n");
    }
    if (how.descriptor_limit) {
      // The limit counts from the standard streams: whatever else the test
      // runner holds (ctest's own pipes, say) must not take a share.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      rlimit limit{*how.descriptor_limit, *how.descriptor_limit + (how.descriptor_room_for_log ? 1 : 0)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("launch: RLIMIT_NOFILE\n");
    }
    if (how.umask) ::umask(*how.umask);
    if (how.as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      fail("launch: cannot become nobody\n");
    // A test runner ended by Ctrl-C or a time limit takes its runs with it:
    // one waiting on a FIFO would otherwise wait for good. Set after the
    // change of user, which clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != runner) _exit(127);
    if (how.stopped) raise(SIGSTOP);
    execvp(argv[0], argv.data());
    fail("launch: exec\n");
  }
  if (how.stopped) {
    int status = 0;
    while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status)) reaped_ = status;
  }
}

Started::~Started() {
  if (ours()) {
    signal(SIGKILL);
    reap();
  }
  std::error_code ignored;
  fs::remove_all(capture_, ignored);
}

void Started::resume() const { signal(SIGCONT); }

void Started::signal(int sig) const {
  if (ours()) kill(pid_, sig);
}

bool Started::has_ended() const {
  if (!ours()) return true;
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

RunResult Started::wait() {
  int status = reap();
  RunResult result;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(capture_ / "out");
  result.err = read_file(capture_ / "err");
  return result;
}

RunResult Started::wait_at_most(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!has_ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Ended already, it stays as it ended.
  signal(SIGKILL);
  return wait();
}

int Started::reap() {
  // Reaped already: a wait by pid -1 would take any child of the runner's,
  // another thread's run among them.
  if (!ours()) {
    pid_ = -1;
    return reaped_.value_or(0);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  reaped_ = status;
  return status;
}

RunResult run(const Pack& pack, const Launch& how) {
  return started_past_wine_failures([&] { return Started(pack, how).wait(); });
}

std::vector<std::string> with_faults(const std::vector<std::string>& faults) {
  std::vector<std::string> words = {"env", "LD_PRELOAD="s + FAULT_SHIM};
  words.insert(words.end(), faults.begin(), faults.end());
  return words;
}

Target with_faults(const Target& target, const std::vector<std::string>& faults) {
  Target shimmed = target;
  shimmed.command = with_faults(faults);
  shimmed.command.insert(shimmed.command.end(), target.command.begin(), target.command.end());
  return shimmed;
}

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

std::string list_now(const Pack& pack) {
  std::ifstream in(pack.list(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string wait_for_list(const Pack& pack, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string now = list_now(pack);
  while (now.size() < size && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = list_now(pack);
  }
  return now;
}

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

namespace {

template <typename Ended>
void wait_until_blocked_or(pid_t pid, Ended ended) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended()) return;
    std::error_code ignored;
    std::string stat;
    std::ifstream(proc / "stat") >> stat >> stat >> stat;
    if (fs::read_symlink(proc / "exe", ignored) == fs::canonical(program()) && stat == "S") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void wait_until_blocked(pid_t pid) {
  wait_until_blocked_or(pid, [] { return false; });
}

void wait_until_blocked(const Started& run) {
  wait_until_blocked_or(run.pid(), [&] { return run.has_ended(); });
}

void wait_until_stopped(const Started& run) {
  // Each thread's state, since Wine's process has many, and a stop is done
  // only once every one of them has stopped.
  const fs::path tasks = "/proc/" + std::to_string(run.pid()) + "/task";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (run.has_ended()) return;
    bool all_stopped = true;
    std::error_code gone;
    for (fs::directory_iterator task(tasks, gone); !gone && task != fs::directory_iterator(); task.increment(gone)) {
      std::string stat;
      std::getline(std::ifstream(task->path() / "stat"), stat);
      const std::size_t name_end = stat.rfind(')');
      all_stopped = all_stopped && name_end != std::string::npos && stat.substr(name_end + 2, 1) == "T";
    }
    if (all_stopped && !gone) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

NumberedLines numbered_lines(const std::string& old, int count, std::size_t length) {
  using text_model::kPiece;
  NumberedLines lines{{}, old, {old.size()}};
  for (int i = 0; i < count; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%07d-", i);
    const std::string line = head + std::string(length - 8, static_cast<char>('a' + i % 26));
    lines.group += line + "\n";
    for (std::size_t at = 0; at < line.size(); at += kPiece) {
      lines.expected += line.substr(at, kPiece) + "\r\n";
      lines.line_ends.push_back(lines.expected.size());
    }
  }
  return lines;
}

testing::AssertionResult NumberedLines::is_whole_prefix(const std::string& list) const {
  if (!std::binary_search(line_ends.begin(), line_ends.end(), list.size())) {
    return testing::AssertionFailure() << "torn line: the list ends at byte " << list.size();
  }
  if (expected.compare(0, list.size(), list) != 0) {
    return testing::AssertionFailure() << "the list is not what the run had to append";
  }
  return testing::AssertionSuccess();
}

Fd fifo_group_with_writer(const Pack& pack) {
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(mkfifo(pack.group().c_str(), 0600), 0) << std::strerror(errno);
  write_file(pack.list(), "old\r\n");
  Fd writer(open(pack.group().c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_GE(writer.get(), 0) << std::strerror(errno);
  return writer;
}

testing::AssertionResult hold_end_lock(const Fd& list) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = off_t{1} << 62;
  range.l_len = 1;
  if (fcntl(list.get(), F_OFD_SETLK, &range) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "cannot lock the list's end: " << std::strerror(errno);
}

}  // namespace testing_support
