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
    figures::CopyResult result = figures::copy_lines(group, list);
    if (result.failed == figures::CopyResult::Failed::reading) report.add(kGroupFile, result.error);
    if (result.failed == figures::CopyResult::Failed::writing) report.add(kFigureList, result.error);
    // Appending without the end where it is needed could overwrite lines.
    if (result.failed == figures::CopyResult::Failed::end_held) {
      report.add(kFigureList, "another program held its end too long; the remaining lines were not added");
    }
    // Whoever reads the list next meets a torn entry there.
    using Partial = figures::AppendFile::PartialLine;
    if (list.partial_line() == Partial::at_end) report.add(kFigureList, "a partly written line remains at its end");
    if (list.end_mark_kept()) {
      report.add(kFigureList, "it ends in Ctrl-Z, which could not be taken off, so nothing was added");
    }
    if (list.partial_line() == Partial::before_other_data) {
      report.add(kFigureList, "a partly written line remains, followed by another program's data");
    }
  }
  // Status 0 promises the lines are on the disk, not only in the system's
  // cache. What a stopped or failed run appended is flushed too; a stopped
  // run still reports nothing.
  report.add_if(kFigureList, list.sync());

  report.add_if(kGroupFile, group.close());
  report.add_if(kFigureList, list.close());
  // Both files are closed: a stopped run now ends by its signal.
  if (figures::stop_requested()) figures::end_by_stop_signal();
  return report.exit_status();
}
