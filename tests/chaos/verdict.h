#pragma once

// The chaos run's verdict: from what a scenario's runs left (the files'
// bytes, how each run ended, what it printed, the shim's log of its calls
// on the list) to what broke. A pure function: it starts nothing and reads
// no file, so its tables run in a test of their own (chaos_verdict_test).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "list_lines.h"
#include "program_runner.h"
#include "scenario.h"

namespace chaos {

using testing_support::RunResult;

// One run of ours as it ended.
struct RunSeen {
  int writer = kMainRun;
  RunResult result;
  std::string log;  // the shim's record of calls on the list
  bool hung = false;
};

// What a scenario's runs left, read once they were all over.
struct Seen {
  bool native = true;
  // The shim was preloaded and kept each run's log (natively, but not in
  // the sanitizer build).
  bool shim = true;
  // The run under test first, then the rivals in order.
  std::vector<RunSeen> runs;
  // The earlier run with nothing to append, where it made the list.
  std::optional<RunSeen> earlier;
  // The group file, where it is a regular file.
  std::string group;
  // The list at its own name, empty where it is no regular file; the file
  // `real/figure_list.txt` its links lead to; the list by a second name,
  // where it was moved; the file it was renamed to, where there is one.
  std::string list, real_list;
  std::optional<std::string> kept, renamed;
  // What the reader of a FIFO list read; whether it left early.
  std::string from_fifo;
  bool reader_left = false;
  // How many of the run under test's lines came before the stop sent once
  // it waited, where the runner held it still to count them.
  std::size_t lines_before_stop = std::string::npos;
  // The mode bits of the file at the list's name, where there is one.
  std::optional<unsigned> list_mode;
};

struct Verdict {
  std::vector<std::string> faults;
  // Faults that Wine's own file layer makes, not the program.
  std::vector<std::string> wine_faults;
  bool defaulted_ctrl_c = false;
  int late_line_ends = 0;
  int wine_start_failures = 0;
};

Verdict judge(const Scenario& s, const Seen& seen);

// A run ended by Ctrl-C under Wine: the low byte of its status code.
inline constexpr int kWineCtrlCStatus = 0x3A;

// What is wrong with the shim's log of calls on the list (see
// tests/fault_shim.cpp) of a run that ended with status 0: empty when the
// list was flushed after its last write and, where the run may have created
// it, its folder too. `retried`: an interrupted call may be made again.
std::string flush_fault(std::string_view log, bool retried = false);

// Empty when standard error holds one message line per failure, each naming
// one of the two files, or only the line of a run out of memory; otherwise
// what is wrong. `line_end` is "\n", or
// "\r\n" for the Windows build.
std::string message_fault(std::string_view err, std::string_view line_end);

}  // namespace chaos
