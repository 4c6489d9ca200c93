#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "group_file.h"

namespace testing_support {

// The group file the build under test reads: the build's own choice.
inline constexpr const char* kGroupFile = APPEND_FIGURES_GROUP_FILE;

namespace fs = std::filesystem;

// How to start one build of the program: the native one, or the Windows one
// under Wine.
struct Target {
  std::string name;
  std::vector<std::string> command;  // launcher words, then the program
  bool native = true;
};

inline void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// The path of one of the Windows build's test helpers, or empty.
std::string windows_helper(const std::string& name);

// The native build always; the Windows build when the test command gives it.
std::vector<Target> available_targets();

// The Windows build under Wine, or null when the test command gives none.
const Target* windows_target();

// The system's own text for an error code, without its line end, in the
// language the `prefix` words set (env LANG=...), as the Windows helper
// system-message prints it under the Windows target's Wine; "error N" where
// the system has no text for it, as the program writes such a code.
std::string system_message(const Target& windows, const std::vector<std::string>& prefix, int code);

// Every signal whose default action ends a process without a core dump, as
// the kernel has them: the real-time ones, and the C library's two below
// SIGRTMIN (32 and 33), which the program catches as it catches the rest.
// Listed here, not taken from the program, so that one it leaves out shows.
// Started with these at their default (and SIGXFSZ too), the program sees
// what a shell would leave it, whatever the test runner has set for itself.
std::vector<int> terminating_signals();

struct RunResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Wine could not set up the new process's memory, now and then at start-up:
// the program never ran, and a test starts it again.
bool wine_failed_to_start(const RunResult& result);

// The result of `start()`, started again while Wine failed to start it.
template <typename Start>
RunResult started_past_wine_failures(Start start) {
  constexpr int kTries = 5;
  RunResult result = start();
  for (int tries = 1; tries < kTries && wine_failed_to_start(result); ++tries) result = start();
  return result;
}

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// A throw-away pack: root/Installer/ beside root/figure_list.txt.
class Pack {
 public:
  Pack();
  ~Pack();
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  const fs::path& root() const { return root_; }
  fs::path installer() const { return root_ / "Installer"; }
  fs::path group() const { return installer() / kGroupFile; }
  fs::path list() const { return root_ / "figure_list.txt"; }

  // Runs the target in Installer/ with no input; prefix goes before the
  // target's command (for example, to change the user).
  RunResult run(const Target& target, const std::vector<std::string>& args = {},
                const std::vector<std::string>& prefix = {}) const;

 private:
  RunResult run_once(const Target& target, const std::vector<std::string>& args,
                     const std::vector<std::string>& prefix) const;
  fs::path root_;
};

}  // namespace testing_support
