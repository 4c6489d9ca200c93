#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "list_file.h"
#include "system_error.h"

// The process itself, one implementation per platform: how it starts, how a
// stop request reaches it and ends it, and how it reports a failure.
namespace figures {

// Readies the process before any file is opened: every failure is to be a
// message (no system dialogs, a file size limit fails the write instead of
// ending the program), no file may take the place of a closed standard
// stream, and a stop signal (on Windows, a console control event such as
// Ctrl-C) lets the line in progress finish. Memory that cannot be had ends
// the run with status 1 and `out_of_memory` as its message, never by abort.
// False when this cannot be done; the program then ends touching no file.
bool prepare_process(const char* out_of_memory);

// Whether a signal asking the program to stop has arrived. From then on the
// files read and append nothing new and report EINTR (on Windows,
// ERROR_OPERATION_ABORTED) instead; a run that stops prints no message.
bool stop_requested();

// Ends the process by the stop signal that arrived, so that whoever started
// it sees it end by that signal; on Windows, with STATUS_CONTROL_C_EXIT, as
// the system reports a program ended by Ctrl-C.
[[noreturn]] void end_by_stop_signal();

// The system's own text for the error, without a trailing line end: in UTF-8
// on Windows, as the C library gives it elsewhere.
std::string describe(SystemError error);

// Writes one line of diagnostics, given in UTF-8 without its line end, to
// standard error in one piece and in the encoding its reader expects.
void write_diagnostic(std::string_view line);

// The run's clock, its pauses and its stop flag, for waits on the list.
class ProcessClock final : public RunClock {
 public:
  std::chrono::milliseconds now() override;
  bool pause() override;
  bool stopping() override { return stop_requested(); }
};

}  // namespace figures
