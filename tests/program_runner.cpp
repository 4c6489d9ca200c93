/*
 * Starts builds of the program for the tests and captures what they do. Targets come from the
 * environment: the native build always, and the Windows build under Wine when both Wine variables
 * are set. Each Pack is a throw-away directory, and run starts a target in its Installer folder
 * with input from /dev/null and both output streams captured in temporary files. run repeats
 * run_once through started_past_wine_failures while Wine fails at start-up. system_message runs a
 * Windows helper in a scratch pack to learn the system's text for an error code.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// An unset variable and an empty one both give the empty string, and callers treat both as absent.
std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::vector<Target> available_targets() {
  std::vector<Target> targets{{"Native", {APPEND_FIGURES_PROGRAM}, true}};
  const std::string wine = from_environment("APPEND_FIGURES_WINE");
  const std::string build = from_environment("APPEND_FIGURES_WINDOWS_BUILD");
  if (!wine.empty() && !build.empty()) {
    // A launcher whose name ends in "64", such as "wine64", gives the target "Wine64"; any other
    // name gives "Wine32".
    const bool wide = wine.ends_with("64");
    targets.push_back({wide ? "Wine64" : "Wine32", {wine, build + "/append-figures.exe"}, false});
  }
  return targets;
}

const Target* windows_target() {
  // Built once on the first call, so the returned pointer stays valid for the whole run and later
  // changes to the environment are not seen.
  static const std::vector<Target> targets = available_targets();
  for (const Target& target : targets) {
    if (!target.native) return &target;
  }
  return nullptr;
}

std::string windows_helper(const std::string& name) {
  const std::string build = from_environment("APPEND_FIGURES_WINDOWS_BUILD");
  return build.empty() ? "" : build + "/" + name + ".exe";
}

std::vector<int> terminating_signals() {
  std::vector<int> signals = {SIGHUP,   SIGINT,  SIGPIPE,   SIGALRM, SIGTERM, SIGUSR1,
                              SIGUSR2,  SIGPROF, SIGVTALRM, SIGPOLL, SIGPWR,
#ifdef SIGSTKFLT
                              SIGSTKFLT
#endif
  };
  constexpr int kFirstRealTime = 32;
  // Starts at 32 rather than at SIGRTMIN so that the C library's two reserved signals are
  // included; with SIGRTMAX at 64 this adds 33 signals, 32 through 64.
  for (int sig = kFirstRealTime; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

Pack::Pack() {
  std::string pattern = (fs::temp_directory_path() / "figures-pack-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so pattern then names the directory it made.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directory(installer());
  // Reachable by the unprivileged user some tests run the program as.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
}

Pack::~Pack() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ignored);
}

bool wine_failed_to_start(const RunResult& result) {
  // All three must hold: exit status 1, standard error starting with "err:virtual:", and "wine:
  // failed to" somewhere in it.
  return result.exit_status == 1 && result.err.starts_with("err:virtual:") &&
         result.err.find("wine: failed to") != std::string::npos;
}

RunResult Pack::run(const Target& target, const std::vector<std::string>& args,
                    const std::vector<std::string>& prefix) const {
  return started_past_wine_failures([&] { return run_once(target, args, prefix); });
}

RunResult Pack::run_once(const Target& target, const std::vector<std::string>& args,
                         const std::vector<std::string>& prefix) const {
  // Streams go to files, not pipes: Wine's helper processes would hold pipes
  // open long after the program has ended.
  std::string capture = (fs::temp_directory_path() / "figures-run-XXXXXX").string();
  if (!mkdtemp(capture.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path out_path = fs::path(capture) / "out", err_path = fs::path(capture) / "err";

  // The words are the prefix, then the target's command, then args; a prefix of timeout -s KILL 60
  // on the native target gives "timeout -s KILL 60 <program>".
  std::vector<std::string> words = prefix;
  words.insert(words.end(), target.command.begin(), target.command.end());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into words, which is not resized afterwards, so they stay valid through the
  // spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // Working in Installer/ makes the program's relative names, the group file and
  // ../figure_list.txt, resolve inside this pack.
  posix_spawn_file_actions_addchdir_np(&actions, installer().c_str());
  // The test runner's own dispositions and mask must not leak into the run.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  // The C library's set refuses its own two; exec puts their handlers back
  // to the default anyway, as for every signal caught.
  for (int sig : terminating_signals()) sigaddset(&defaults, sig);
  // SIGXFSZ is not in terminating_signals, so it is added here to be reset to its default as well.
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // The spawn searches PATH for the first word, so launchers such as env, sh or timeout need no
  // full path; the child gets the test's own environment.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + words.front());

  int status = 0;
  // Only an interrupted wait is made again: any other failure would repeat
  // for good.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + words.front());
  }
  RunResult result;
  // A run ended by a signal keeps exit_status at -1, and signal is set only in that case.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  fs::remove_all(capture);
  return result;
}

std::string system_message(const Target& windows, const std::vector<std::string>& prefix, int code) {
  Pack scratch;
  // The scratch pack only gives the helper a directory to run in; the helper runs under the
  // Windows target's launcher with the code as its one argument.
  const Target helper{"system-message",
                      {windows.command.front(), windows_helper("system-message"), std::to_string(code)}};
  RunResult reason = scratch.run(helper, {}, prefix);
  // No text for the code: the program writes it as a number then.
  if (reason.exit_status == 3) return "error " + std::to_string(code);
  if (reason.exit_status != 0) throw std::runtime_error("system-message failed");
  while (!reason.out.empty() && std::strchr("\r\n ", reason.out.back())) reason.out.pop_back();
  return reason.out;
}

}  // namespace testing_support
