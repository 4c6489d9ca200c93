#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "line_splitter.h"
#include "list_file.h"
#include "system_error.h"

// Every decision about the figure list's old end: what its last byte is and
// whether to believe it, the trailing run of Ctrl-Z and its cut, the part of
// a failed append taken back, and the end lock's waits.
namespace figures {

// The end is read back in blocks of this size to count its trailing Ctrl-Z:
// few reads, since the end is held meanwhile (under Wine each read is a
// request to its server).
inline constexpr std::size_t kMarkBlockSize = 64 * 1024;

// The longest append: a piece, its line end, and the line end the list's
// old last entry lacked.
inline constexpr std::size_t kLongestAppend = kLineEnd.size() + kMaxPieceLength + kLineEnd.size();

// How long, in a whole run, a list end on a page boundary without LF is
// watched before its last byte is believed.
inline constexpr std::chrono::milliseconds kSettleWait{100};
// How long the list may stay as it is while another run of ours holds the
// end before that run counts as stalled, and how long a run waits in all
// while the list grows. A run that cannot have the end then stops, since
// cutting or appending without it could take or overwrite that run's lines.
inline constexpr std::chrono::milliseconds kStalledHolderWait{10'000};
inline constexpr std::chrono::milliseconds kEndHoldLongestWait{60'000};
// How often the end is looked at, and the trailing Ctrl-Z counted, again
// while the end moves before a run gives up, rather than append behind
// marks it could not see.
inline constexpr int kEndMarkRounds = 8;
// A run that held the end this long for one read block's lines (a slow
// disk) waits this many pauses before it takes it again: other runs try for
// it once a pause, and would rarely find the moment between such a
// holder's blocks.
inline constexpr std::chrono::milliseconds kLongHold{100};
inline constexpr int kMakeWayPauses = 5;

inline constexpr int kEndMoving = -2;

// What the list's end looks like at one moment.
struct ListEnd {
  // The last byte, or -1 when the list is empty or its end can't be read.
  int last_byte = -1;
  // The size is a whole number of pages: another program's write in
  // progress may show such an end for a moment, inside its line.
  bool on_page_boundary = false;
  // The size, where the list has one: while it grows, whoever holds the end
  // is still appending.
  std::optional<unsigned long long> size;
  // The list kept becoming shorter between the look at its size and the
  // read of its last byte: nothing above can be believed.
  bool unsettled = false;
};

SystemError look_at_end(ListFile& list, ListEnd& end);

// How many Ctrl-Z end the list's first `size` bytes. `moved` when the list
// has since become shorter than `size`; a failed read ends the count.
SystemError count_end_marks(ListFile& list, unsigned long long size, unsigned long long& marks, bool& moved);

// Where part of a failed append stayed in the list, if it did.
enum class PartialLine { none, at_end, before_other_data };

// How a step on the list's end ended.
enum class EndOutcome {
  done,
  failed,          // the system's error says why
  stopped,         // a stop came first; the list is as it was
  lock_timed_out,  // another run of ours kept the end past the bounds
  end_unsettled,   // the end kept moving while it was looked at
  marks_kept,      // the Ctrl-Z could not be cut
};

// A wait measured twice, on the run's clock and in pauses taken: whichever
// runs out first ends it, so it ends whatever the clock does. A wait that is
// `whole` counts all the time since it began, what is done between its
// pauses too (under Wine a look at the end takes requests to its server);
// otherwise only its pauses count, since the run does other work between
// them.
class WaitBudget {
 public:
  WaitBudget(std::chrono::milliseconds length, RunClock* whole = nullptr);
  // Pauses once, charged to this budget and to `also`; false when either is
  // spent or the run is to stop.
  bool pause(RunClock& clock, WaitBudget* also = nullptr);

 private:
  static constexpr std::chrono::milliseconds kNotWhole = std::chrono::milliseconds::min();
  bool spent() const;
  void charge(std::chrono::milliseconds took);

  std::chrono::milliseconds time_left_;
  std::chrono::milliseconds::rep pauses_left_;
  std::chrono::milliseconds counted_to_;
};

// The list's end as one run sees and changes it.
class EndKeeper {
 public:
  EndKeeper(ListFile& list, RunClock& clock);
  EndKeeper(const EndKeeper&) = delete;
  EndKeeper& operator=(const EndKeeper&) = delete;
  ~EndKeeper() { let_go(); }

  // The last byte, believed once a page-boundary end has held a while; the
  // while is shared by every look of the run. kEndMoving where the end
  // would not hold still to be read.
  SystemError settled_last_byte(int& last);
  // Holds the end until let_go(), unless held already. Another run of ours
  // holding it is waited for while it appends, and within the bounds while
  // it does not; a file system without locks is gone past.
  EndOutcome hold();
  void let_go();
  // Lets go before a read that may wait; after a long hold, the next hold()
  // first makes way for the others.
  void make_way();
  // Whether the list has a size, and so an end to keep: a FIFO or a device
  // has none, and the system writes each of our lines to it whole (a pipe
  // takes up to PIPE_BUF bytes in one piece), so runs of ours never wait
  // for one another there.
  bool sized() const { return sized_; }
  // Reads the trailing run of Ctrl-Z once before the end is held, so that
  // the count holding it reads from the cache: other runs wait only for that.
  void read_end_marks_ahead();
  // Takes off the whole trailing run of Ctrl-Z, counted again until the end
  // holds still between the count and the cut, and hands out the last byte
  // then left, settled as settled_last_byte() settles it. Call holding the
  // end.
  EndOutcome drop_end_marks(SystemError& error, int& last);
  // After an append of which only `landed` bytes reached the list: takes
  // them back while they are still its end. Call holding the end.
  PartialLine take_back(std::size_t landed);

 private:
  EndLock wait_for_lock();
  // Whether `last` may be inside another program's write, and was waited on.
  bool waited_for_write(int last, const ListEnd& end);

  ListFile& list_;
  RunClock& clock_;
  bool holding_ = false;
  bool sized_ = true;
  // Went past a file system without locks, or has no end to keep.
  bool alone_ = false;
  std::chrono::milliseconds held_since_{0};
  bool way_owed_ = false;
  // Before the end is held, a page-boundary end may be another run's line
  // half written; holding it, only another program's. Each look has a
  // watch of its own, so the second is not believed on the first's time.
  WaitBudget settle_{kSettleWait}, settle_holding_{kSettleWait};
};

// Where the run's appends went, checked at each read block's end. Each
// lands at the list's end, so the last one ends at least as far on as all
// of them since the last check put it; ending short, the list became
// shorter meanwhile (cut, or written over in place) and bytes of ours went.
class AppendTrail {
 public:
  // A list without a size (a FIFO, a device) keeps nothing to find again,
  // and its position says nothing.
  AppendTrail(ListFile& list, bool sized) : list_(list), sized_(sized) {}
  // Where the run's first line ended.
  void start(unsigned long long end);
  void appended(std::size_t bytes) { since_checked_ += bytes; }
  // Whether every byte appended since the last check stayed in place.
  SystemError intact(bool& intact);

 private:
  ListFile& list_;
  bool sized_ = false;
  unsigned long long checked_end_ = 0, since_checked_ = 0;
};

// Whether a run's lines are where users look: the file the path names now
// holds the first and the last of them where they went (the file they went
// to, or a copy saved over it). A file looked at in the middle of another
// program's rewrite is watched a while. Asked once the run is over, before
// it reports success.
enum class LinesKept { yes, replaced, shortened };
// `first_end` is where the first line ended; the last one ended at the
// file position.
SystemError lines_kept(ListFile& list, RunClock& clock, std::string_view first_line, unsigned long long first_end,
                       std::string_view last_line, LinesKept& kept);

}  // namespace figures
