// Appends the lines of this pack's group file to the utility's figure list.
// Started in the pack's Installer folder; takes no arguments.

#include <string>

#include "copy_lines.h"
#include "files.h"
#include "group_file.h"
#include "process.h"

namespace {

constexpr const char* kProgramName = "append-figures";
constexpr const char* kGroupFile = APPEND_FIGURES_GROUP_FILE;
constexpr const char* kFigureList = "../figure_list.txt";

class FailureReport {
 public:
  // One line per failure, written in one piece.
  void add(const char* file, figures::SystemError error) {
    if (!stopped()) say(file, figures::describe(error));
  }
  // For a failure no system error code describes.
  void add(const char* file, const char* reason) {
    if (!stopped()) say(file, reason);
  }
  void add_if(const char* file, figures::SystemError error) {
    if (error) add(file, error);
  }
  int exit_status() const { return failed_ ? 1 : 0; }

 private:
  // A stopped run says nothing: it ends by its signal. It makes no text
  // either, since memory that ran out there would end it before it closed
  // the list.
  bool stopped() {
    failed_ = true;
    return figures::stop_requested();
  }
  void say(const char* file, const std::string& reason) {
    figures::write_diagnostic(std::string(kProgramName) + ": " + file + ": " + reason);
  }

  bool failed_ = false;
};

using Failed = figures::CopyResult::Failed;

// Where the run's lines are not all where they went, running again would
// add every one a second time.
#define LOOK_FIRST "; look at the list before running again: a second run adds every line again"
constexpr const char* kShortened = "another program shortened it during the run, so lines added may be lost" LOOK_FIRST;
constexpr const char* kReplaced =
    "another program replaced or removed it during the run, and the lines added are not all in the file it names "
    "now" LOOK_FIRST;
#undef LOOK_FIRST

void report_copy(FailureReport& report, const figures::CopyResult& result) {
  if (result.failed == Failed::reading) report.add(kGroupFile, result.error);
  if (result.failed == Failed::writing) report.add(kFigureList, result.error);
  // Appending or cutting without the end could overwrite or take lines.
  if (result.failed == Failed::end_lock_timed_out) {
    report.add(kFigureList, "another program held its end too long; the remaining lines were not added");
  }
  if (result.failed == Failed::end_unsettled) {
    report.add(kFigureList, "its end kept changing while the run looked at it, so nothing was added");
  }
  if (result.failed == Failed::shortened) report.add(kFigureList, kShortened);
  // Whoever reads the list next meets a torn entry there.
  using Partial = figures::PartialLine;
  if (result.partial == Partial::at_end) report.add(kFigureList, "a partly written line remains at its end");
  if (result.end_marks_kept) {
    report.add(kFigureList, "it ends in Ctrl-Z, which could not be taken off, so nothing was added");
  }
  if (result.partial == Partial::before_other_data) {
    report.add(kFigureList, "a partly written line remains, followed by another program's data");
  }
}

void report_kept(FailureReport& report, figures::AppendFile& list, figures::RunClock& clock,
                 const figures::CopyResult& result) {
  figures::LinesKept kept = figures::LinesKept::yes;
  report.add_if(kFigureList,
                figures::lines_kept(list, clock, result.first.text(), result.first.end, result.last.text(), kept));
  if (kept == figures::LinesKept::replaced) report.add(kFigureList, kReplaced);
  if (kept == figures::LinesKept::shortened) report.add(kFigureList, kShortened);
}

}  // namespace

int main() {
  if (!figures::prepare_process("append-figures: out of memory")) return 1;
  FailureReport report;
  figures::InputFile group;
  figures::AppendFile list;

  report.add_if(kGroupFile, group.open(kGroupFile));
  // Opened even without a group file, so a missing list is still created;
  // not after a stop.
  if (!figures::stop_requested()) report.add_if(kFigureList, list.open(kFigureList));

  if (group.is_open() && list.is_open() && figures::same_file(group, list)) {
    // Appending it to itself would grow it until the disk is full.
    report.add(kGroupFile, "is the figure list itself");
  } else if (group.is_open() && list.is_open()) {
    figures::ProcessClock clock;
    const figures::CopyResult result = figures::copy_lines(group, list, clock);
    report_copy(report, result);
    // Status 0 promises the lines are on the disk, not only in the system's
    // cache. What a stopped or failed run appended is flushed too.
    report.add_if(kFigureList, list.sync());
    // ... and in the list whose name the user knows, still there.
    if (result.failed == Failed::nothing && !figures::stop_requested()) report_kept(report, list, clock, result);
  } else {
    report.add_if(kFigureList, list.sync());
  }

  report.add_if(kGroupFile, group.close());
  report.add_if(kFigureList, list.close());
  // Both files are closed: a stopped run now ends by its signal.
  if (figures::stop_requested()) figures::end_by_stop_signal();
  return report.exit_status();
}
