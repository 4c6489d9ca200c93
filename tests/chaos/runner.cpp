#include "runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "list_lines.h"

namespace chaos {

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Only a hang outlasts these.
constexpr auto kNativeHangBound = 20s;
constexpr auto kWineHangBound = 90s;
// A file size limit must leave room for the messages and the shim's log.
constexpr std::size_t kLeastFileSizeLimit = 1024;

// A thread that is stopped and joined on destruction. What it throws is
// thrown again by finish(): thrown on in the thread, it would end the whole
// runner, its scenario unreported.
class Helper {
 public:
  Helper() = default;
  template <typename Body>
  void start(Body body) {
    thread_ = std::thread([this, body] {
      try {
        body(stop_);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void finish() {
    join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }
  ~Helper() { join(); }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::exception_ptr error_;
};

void sleep_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// The smallest address space the run under test starts in and ends with
// status 0, with `command`'s libraries: measured once, as it hangs on the
// system's libraries, not on the scenario.
rlim_t smallest_address_space(const Target& target) {
  static std::optional<rlim_t> smallest;
  if (smallest) return *smallest;
  const Target command = with_faults(target, {"FIGURES_FAULT_LOG=/dev/null"});
  auto works = [&](rlim_t limit) {
    Pack pack;
    write_file(pack.group(), "a\n");
    Launch how;
    how.target = &command;
    how.address_space_limit = limit;
    return run(pack, how).exit_status == 0;
  };
  rlim_t low = 1 << 20, high = 256 << 20;
  if (!works(high)) throw std::runtime_error("the program does not start in 256 MiB of address space");
  while (high - low > 16 << 10) {
    const rlim_t middle = (low + high) / 2 / 4096 * 4096;
    (works(middle) ? high : low) = middle;
  }
  smallest = high;
  std::cout << "The run under test starts in " << high / 1024 << " KiB of address space" << std::endl;
  return high;
}

// Empty too where the file goes away meanwhile (a list moved mid-run).
std::string read_or_empty(const fs::path& path) {
  std::error_code ignored;
  if (!fs::is_regular_file(path, ignored)) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return bytes.str();
}

class ScenarioRun {
 public:
  ScenarioRun(const Scenario& s, const Target& target) : s_(s), target_(target) {}
  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;
  // Where the runner itself threw: the runs go first, since helpers may wait
  // on them (a FIFO's other end) or on the release (a Windows holder). The
  // helpers are joined here, not as members: those go after what the
  // helpers use (the FIFO reader's buffer and lock, the foreign lines).
  ~ScenarioRun() {
    started_.clear();
    move_folder_back();
    std::ofstream(pack_.root() / "release");
    for (Helper* helper : {&locker_, &holder_, &feeder_, &foreign_, &mover_, &reader_}) helper->join();
  }

  Seen run();

 private:
  void prepare();
  void start_runs();
  void end_runs();
  void read_what_is_left();
  void move_folder_back();
  std::size_t last_writer_once_grown();
  Launch launch_for(int writer);

  const Scenario& s_;
  const Target& target_;
  Pack pack_;
  // The shim's logs, outside the pack: a run may rename the pack's folder,
  // and the shim opens its log by name for every call.
  Pack logs_home_;
  std::string old_;
  fs::path keep_;  // a second name of the list, for the bytes after a move
  fs::path logs_;
  std::vector<Target> commands_;
  std::vector<std::unique_ptr<Started>> started_;
  Helper feeder_, reader_, foreign_, mover_, holder_, locker_;
  // Standard error kept full: its reading end, never read, and its writing end.
  Fd full_read_, full_write_;
  // Filled in as the runs go; the FIFO reader's part under its lock.
  Seen seen_;
  std::mutex read_lock_;
  std::vector<std::string> foreign_lines_;
};

Launch ScenarioRun::launch_for(int writer) {
  Launch how;
  how.stopped = true;
  how.as_nobody = s_.list == List::read_only || s_.list == List::write_only;
  // Every run of ours, so that a new list's mode is known whoever made it.
  if (s_.inherited == Inherited::umask) how.umask = s_.umask;
  if (writer != kMainRun) {
    how.folder = pack_.root() / ("Rival" + std::to_string(writer));
    return how;
  }
  if (s_.fault == Fault::file_size_limit) {
    how.file_size_limit = std::max(s_.file_size_limit, kLeastFileSizeLimit);
    // Wine's WriteFile then comes back short instead of the process ending.
    if (!target_.native) how.ignored_signals = {SIGXFSZ};
  }
  if (s_.streams == Streams::closed) how.closed_fds = s_.closed_fds;
  how.stderr_unread = s_.streams == Streams::stderr_unread;
  if (s_.streams == Streams::stderr_full) how.stderr_fd = full_write_.get();
  switch (s_.inherited) {
    case Inherited::blocked_signals:
      how.blocked_signals = s_.inherited_signals;
      break;
    case Inherited::ignored_signals:
      how.ignored_signals.insert(how.ignored_signals.end(), s_.inherited_signals.begin(), s_.inherited_signals.end());
      break;
    case Inherited::descriptor_limit:
      how.descriptor_limit = static_cast<rlim_t>(s_.descriptor_limit);
      how.descriptor_room_for_log = true;
      break;
    case Inherited::address_space_limit:
      how.address_space_limit =
          static_cast<rlim_t>(static_cast<long long>(smallest_address_space(target_)) + s_.address_space_kib * 1024LL);
      break;
    case Inherited::umask:
    case Inherited::none:
      break;
  }
  return how;
}

void ScenarioRun::prepare() {
  const fs::path root = pack_.root();
  logs_ = logs_home_.root() / "logs";
  fs::create_directory(logs_);
  fs::permissions(logs_, fs::perms::all);
  fs::create_directory(root / "real");
  old_ = old_list_bytes(s_);
  const fs::path real = root / "real" / "figure_list.txt";
  switch (s_.list) {
    case List::missing:
      break;
    case List::regular:
      write_file(pack_.list(), old_);
      break;
    case List::fifo_reader_takes_all:
    case List::fifo_reader_leaves:
    case List::fifo_no_reader:
      mkfifo(pack_.list().c_str(), 0666);
      break;
    case List::symlink:
      write_file(real, old_);
      fs::create_symlink(real, pack_.list());
      break;
    case List::dangling_symlink:
      fs::create_symlink(real, pack_.list());
      break;
    case List::hard_link:
      write_file(real, old_);
      fs::create_hard_link(real, pack_.list());
      break;
    case List::read_only:
      write_file(pack_.list(), old_);
      fs::permissions(pack_.list(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      break;
    case List::write_only:
      write_file(pack_.list(), old_);
      fs::permissions(pack_.list(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
      break;
    case List::directory:
      fs::create_directory(pack_.list());
      break;
    case List::held_sharing_reading:
    case List::held_sharing_writing:
      write_file(pack_.list(), old_);
      break;
    case List::created_empty:
      break;
    case List::dev_null:
      fs::create_symlink("/dev/null", pack_.list());
      break;
  }
  // The mebibytes of marks come from the disk, not the cache, for every run:
  // written out first, since dirty pages stay.
  if (s_.end_change == EndChange::long_marks_evicted) {
    Fd list(open(pack_.list().c_str(), O_RDONLY | O_CLOEXEC));
    if (list.get() < 0 || fdatasync(list.get()) != 0 || posix_fadvise(list.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
      throw std::runtime_error("cannot drop the list from the page cache");
    }
  }
  // A second name for the file the runs' lines went to before a move or a
  // replacement.
  if ((s_.move != Move::none || s_.end_change == EndChange::replaced) && fs::exists(pack_.list())) {
    keep_ = root / "real" / "kept";
    fs::create_hard_link(pack_.list(), keep_);
  }

  switch (s_.group) {
    case Group::regular:
      write_file(pack_.group(), s_.group_bytes);
      break;
    case Group::fifo_fed:
    case Group::fifo_stalled:
    case Group::fifo_no_writer:
      mkfifo(pack_.group().c_str(), 0666);
      break;
    case Group::link_to_list:
      fs::create_symlink("../figure_list.txt", pack_.group());
      break;
    case Group::hard_link_to_list:
      if (linkat(AT_FDCWD, pack_.list().c_str(), AT_FDCWD, pack_.group().c_str(), AT_SYMLINK_FOLLOW) != 0) {
        fs::create_symlink("../figure_list.txt", pack_.group());
      }
      break;
    case Group::missing:
      break;
    case Group::directory:
      fs::create_directory(pack_.group());
      break;
    case Group::dev_null:
      fs::create_symlink("/dev/null", pack_.group());
      break;
  }

  seen_.native = target_.native;
  seen_.shim = target_.native && !kSanitized;
  seen_.runs.push_back({kMainRun, {}, "", false});
  for (int rival = 1; rival <= s_.rivals; ++rival) {
    const fs::path folder = root / ("Rival" + std::to_string(rival));
    fs::create_directory(folder);
    write_file(folder / "group19_figures.txt", rival_group(rival, s_.rival_lines[static_cast<std::size_t>(rival - 1)]));
    seen_.runs.push_back({rival, {}, "", false});
  }

  // Made here, so that a run's umask or user cannot keep the shim from
  // adding to its log.
  std::vector<std::string> names = {"earlier"};
  for (int writer = kMainRun; writer <= kMaxRivals; ++writer) names.push_back(std::to_string(writer));
  for (const std::string& name : names) {
    write_file(logs_ / name, "");
    fs::permissions(logs_ / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  }
  for (const RunSeen& planned : seen_.runs) {
    const int writer = planned.writer;
    Target command = target_;
    if (target_.native && !kSanitized) {
      std::vector<std::string> faults = {"FIGURES_FAULT_LOG=" + (logs_ / std::to_string(writer)).string()};
      if (writer == kMainRun && s_.fault == Fault::failing_call) {
        faults.push_back("FIGURES_FAULT_CALL=" + s_.failing_call + ":" + std::to_string(s_.nth) + ":" +
                         std::to_string(s_.error));
      }
      if (writer == kMainRun && s_.fault == Fault::short_write) {
        faults.push_back("FIGURES_FAULT_SHORT_WRITE=" + std::to_string(s_.nth));
      }
      if (writer == kMainRun && s_.fault == Fault::frozen_clock) faults.push_back("FIGURES_FAULT_FROZEN_CLOCK=1");
      if (writer == kMainRun && s_.ending == Ending::after_open) {
        faults.push_back("FIGURES_FAULT_STOP_AFTER_OPEN=" + std::to_string(s_.first_signal));
      }
      if (writer == kMainRun && s_.ending == Ending::before_wait) {
        faults.push_back("FIGURES_FAULT_STOP_BEFORE_WAIT=" + s_.wait_call + ":" + std::to_string(s_.first_signal));
      }
      if (writer == kMainRun && s_.ending == Ending::twice_by_shim) {
        const std::string first = std::to_string(s_.first_signal), second = std::to_string(s_.second_signal);
        const std::string nth = std::to_string(s_.stop_write);
        switch (s_.two_stops) {
          case TwoStops::in_one_write:
            faults.push_back("FIGURES_FAULT_STOP_IN_WRITE=" + nth + ":" + first + "," + second);
            break;
          case TwoStops::in_then_after_write:
            faults.push_back("FIGURES_FAULT_STOP_IN_WRITE=" + nth + ":" + first);
            faults.push_back("FIGURES_FAULT_STOP_AFTER_WRITE=" + second);
            break;
          case TwoStops::after_open_then_in_write:
            faults.push_back("FIGURES_FAULT_STOP_AFTER_OPEN=" + first);
            faults.push_back("FIGURES_FAULT_STOP_IN_WRITE=" + nth + ":" + second);
            break;
        }
      }
      if (static_cast<std::size_t>(writer) == s_.changed_run) {
        switch (s_.end_change) {
          case EndChange::stall_in_cut:
            faults.push_back("FIGURES_FAULT_TRUNCATE_STALL_MS=" + std::to_string(s_.cut_stall_ms));
            break;
          case EndChange::shrink_in_count:
            faults.push_back("FIGURES_FAULT_SHRINK_AFTER_READ=" + std::to_string(s_.shrink_look) + ":" +
                             std::to_string(s_.shrink_count));
            break;
          case EndChange::replaced:
          case EndChange::truncated:
          case EndChange::rewritten:
          case EndChange::folder_moved: {
            const char* how = s_.end_change == EndChange::replaced    ? ":replace"
                              : s_.end_change == EndChange::truncated ? ":truncate"
                              : s_.end_change == EndChange::rewritten ? ":rewrite"
                                                                      : ":move-folder";
            faults.push_back("FIGURES_FAULT_AFTER_WRITE=" + std::to_string(s_.change_write) + how);
            break;
          }
          case EndChange::long_marks_evicted:
          case EndChange::marks_on_whole_pages:
          case EndChange::none:
            break;
        }
      }
      command = with_faults(target_, faults);
    }
    commands_.push_back(command);
  }
}

void ScenarioRun::start_runs() {
  if (s_.list == List::created_empty) {
    // An earlier run with nothing to append makes the list, empty.
    const fs::path folder = pack_.root() / "Earlier";
    fs::create_directory(folder);
    if (!s_.earlier_group_missing) write_file(folder / "group19_figures.txt", "");
    Target command = target_;
    if (target_.native && !kSanitized) {
      command = with_faults(target_, {"FIGURES_FAULT_LOG=" + (logs_ / "earlier").string()});
    }
    Launch how;
    how.target = &command;
    how.folder = folder;
    if (s_.inherited == Inherited::umask) how.umask = s_.umask;
    seen_.earlier = RunSeen{kMainRun, testing_support::run(pack_, how), read_or_empty(logs_ / "earlier"), false};
  }
  if (s_.streams == Streams::stderr_full) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    full_read_ = Fd(ends[0]);
    full_write_ = Fd(ends[1]);
    const std::string block(4096, 'f');
    while (write(full_write_.get(), block.data(), block.size()) > 0) {
    }
    while (write(full_write_.get(), block.data(), 1) > 0) {
    }
    // The run's writes wait for room, as on any pipe.
    fcntl(full_write_.get(), F_SETFL, fcntl(full_write_.get(), F_GETFL) & ~O_NONBLOCK);
  }
  if (s_.holder != Holder::none) {
    Fd locked(open(pack_.list().c_str(), O_RDONLY | O_CLOEXEC));
    if (locked.get() < 0 || flock(locked.get(), LOCK_EX) != 0) throw std::runtime_error("cannot lock the list");
    auto held = std::make_shared<Fd>(std::move(locked));
    const int hold_ms = s_.holder == Holder::end_lock_a_while ? s_.hold_ms : -1;
    locker_.start([held, hold_ms](const std::atomic<bool>& stop) {
      for (int waited = 0; !stop && (hold_ms < 0 || waited < hold_ms); ++waited) std::this_thread::sleep_for(1ms);
      held->reset();
    });
  }
  if (s_.list == List::held_sharing_reading || s_.list == List::held_sharing_writing) {
    const bool writing = s_.list == List::held_sharing_writing;
    auto over = std::make_shared<std::atomic<bool>>(false);
    holder_.start([this, writing, over](const std::atomic<bool>&) {
      const Target holder{"holder",
                          {target_.command.front(), windows_helper("hold-file"), "../figure_list.txt", "../held",
                           "../release", writing ? "share-write" : "share-read"}};
      // Told too when it cannot start, or the wait below would never end.
      try {
        pack_.run(holder);
      } catch (...) {
        *over = true;
        throw;
      }
      *over = true;
    });
    // A holder that cannot hold the list ends at once; one that holds it lets
    // go after 30 s at the most.
    while (!*over && !fs::exists(pack_.root() / "held")) std::this_thread::sleep_for(10ms);
  }
  if (list_is_fifo(s_.list) && s_.list != List::fifo_no_reader) {
    // Open before any run, so that every run finds a reader.
    const int fd = open(pack_.list().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    reader_.start([this, fd](const std::atomic<bool>& stop) {
      Fd reading(fd);
      char block[65536];
      for (;;) {
        // Looked at before the read: lines written just before the stop
        // are still read.
        const bool last = stop;
        const ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
          std::lock_guard hold(read_lock_);
          seen_.from_fifo.append(block, static_cast<std::size_t>(n));
          if (s_.list == List::fifo_reader_leaves && seen_.from_fifo.size() >= s_.reader_takes) {
            seen_.reader_left = true;
            return;
          }
          continue;
        }
        if (last) return;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (std::size_t i = 0; i < seen_.runs.size(); ++i) {
    Launch how = launch_for(seen_.runs[i].writer);
    how.target = &commands_[i];
    started_.push_back(std::make_unique<Started>(pack_, how));
  }
  for (auto& run : started_) run->resume();

  if (s_.group == Group::fifo_fed || s_.group == Group::fifo_stalled) {
    feeder_.start([this](const std::atomic<bool>& stop) {
      // Only once the run has opened its end; a run that never does is over
      // before long.
      int fd = -1;
      while (!stop && fd < 0) {
        fd = open(pack_.group().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(1ms);
      }
      Fd writer(fd);
      if (fd < 0) return;
      fcntl(writer.get(), F_SETFL, fcntl(writer.get(), F_GETFL) & ~O_NONBLOCK);
      const std::size_t end = s_.group == Group::fifo_stalled ? s_.fed : s_.group_bytes.size();
      std::size_t at = 0;
      for (std::size_t i = 0; at < end && !stop; ++i) {
        const std::size_t size =
            std::min<std::size_t>(static_cast<std::size_t>(s_.chunks[i % s_.chunks.size()]), end - at);
        if (write(writer.get(), s_.group_bytes.data() + at, size) != static_cast<ssize_t>(size)) return;
        at += size;
        sleep_us(s_.pace_us);
      }
      // Stalled: the writer stays until the runs are over.
      while (s_.group == Group::fifo_stalled && !stop) std::this_thread::sleep_for(1ms);
    });
  }
  if (s_.foreign != Foreign::none) {
    foreign_lines_ = foreign_lines(s_);
    foreign_.start([this](const std::atomic<bool>& stop) {
      Fd list(open(pack_.list().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      for (const std::string& line : foreign_lines_) {
        // The slow one waits before its first line too: a run that found the
        // list unended then sees it grow while it waits for the end.
        if (s_.foreign == Foreign::slow_lines) {
          for (int waited = 0; waited < s_.foreign_pace_ms && !stop; ++waited) std::this_thread::sleep_for(1ms);
        }
        if (stop || list.get() < 0) return;
        // A text-mode copy ends what it writes with Ctrl-Z.
        const std::string bytes = line + (s_.foreign == Foreign::ctrl_z_lines ? "\r\n\x1a" : "\r\n");
        if (write(list.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
        if (s_.foreign == Foreign::ctrl_z_lines) {
          sleep_us(s_.ctrl_z_pace_us);
        } else if (s_.foreign != Foreign::slow_lines) {
          sleep_us(100);
        }
      }
    });
  }
  if (s_.move != Move::none) {
    mover_.start([this](const std::atomic<bool>&) {
      sleep_us(s_.move_after_us);
      std::error_code ignored;
      if (s_.move == Move::renamed) fs::rename(pack_.list(), pack_.root() / "real" / "renamed", ignored);
      if (s_.move == Move::removed) fs::remove(pack_.list(), ignored);
    });
  }
}

std::size_t ScenarioRun::last_writer_once_grown() {
  const auto deadline = std::chrono::steady_clock::now() + (target_.native ? 2s : 15s);
  auto all_ended = [this] {
    return std::all_of(started_.begin(), started_.end(), [](const auto& run) { return run->has_ended(); });
  };
  while (std::chrono::steady_clock::now() < deadline && !all_ended()) {
    const std::string list = read_or_empty(pack_.list());
    if (list.size() > old_.size() && list.ends_with("\r\n")) {
      const std::size_t from = list.rfind("\r\n", list.size() - 3);
      const std::string_view last = std::string_view(list).substr(
          from == std::string::npos ? 0 : from + 2, list.size() - 2 - (from == std::string::npos ? 0 : from + 2));
      for (std::size_t i = 0; i < seen_.runs.size(); ++i) {
        if (seen_.runs[i].writer == writer_of(last)) return i;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::min(s_.stalled, started_.size() - 1);
}

void ScenarioRun::end_runs() {
  auto send_all = [this](int sig) {
    for (auto& run : started_) run->signal(sig);
  };
  switch (s_.ending) {
    case Ending::none:
      break;
    case Ending::random_moment:
      sleep_us(s_.signal_after_us);
      send_all(s_.first_signal);
      break;
    case Ending::while_blocked:
      for (auto& run : started_) wait_until_blocked(*run);
      if (s_.rivals == 0 && s_.foreign == Foreign::none && s_.move == Move::none && s_.list == List::regular) {
        // A run seen waiting may wake (a FIFO group fed meanwhile) and write
        // lines before the signal lands: held still, its list as read is
        // its list at the signal.
        const Started& run = *started_.front();
        run.signal(SIGSTOP);
        wait_until_stopped(run);
        const ListLines now = split_list(read_or_empty(pack_.list()), old_, true);
        if (now.fault.empty()) seen_.lines_before_stop = now.by_writer[kMainRun].size();
        send_all(s_.first_signal);
        run.signal(SIGCONT);
      } else {
        send_all(s_.first_signal);
      }
      break;
    case Ending::twice:
      sleep_us(s_.signal_after_us);
      send_all(s_.first_signal);
      sleep_us(s_.signal_after_us % 2000);
      send_all(s_.second_signal);
      break;
    case Ending::before_wait:
    case Ending::after_open:
      break;
    case Ending::pause_resume:
      sleep_us(s_.signal_after_us);
      send_all(SIGSTOP);
      sleep_us(s_.signal_after_us % 50000);
      send_all(SIGCONT);
      break;
    case Ending::stall_one: {
      std::size_t which = std::min(s_.stalled, started_.size() - 1);
      if (s_.stall_writer) {
        which = last_writer_once_grown();
      } else {
        sleep_us(s_.signal_after_us);
      }
      const Started& run = *started_[which];
      run.signal(s_.stall_signal);
      std::this_thread::sleep_for(std::chrono::milliseconds(s_.stall_ms));
      run.signal(SIGCONT);
      break;
    }
    case Ending::harmless:
      for (int sig : s_.harmless_signals) {
        sleep_us(s_.signal_after_us / static_cast<int>(s_.harmless_signals.size()));
        send_all(sig);
      }
      break;
    case Ending::twice_by_shim:
      break;
  }
  const auto bound = target_.native ? kNativeHangBound : kWineHangBound;
  const auto hang_deadline = std::chrono::steady_clock::now() + bound;
  for (std::size_t i = 0; i < started_.size(); ++i) {
    // Every run shares one bound: a hang is a hang whichever run it is, and
    // five hung runs cost one bound, not five.
    const auto left = std::max(hang_deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
    RunSeen& run = seen_.runs[i];
    run.result = started_[i]->wait_at_most(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    run.hung = run.result.signal == SIGKILL;
  }
  // The logs and the list are read where the pack was.
  move_folder_back();
  for (RunSeen& run : seen_.runs) run.log = read_or_empty(logs_ / std::to_string(run.writer));
  write_file(pack_.root() / "release", "");
  locker_.finish();
  holder_.finish();
  feeder_.finish();
  foreign_.finish();
  mover_.finish();
  reader_.finish();
}

// The shim renames the pack's folder (the list's) to NAME.moved during a
// run: back where the pack and its removal expect it, once the runs are over.
void ScenarioRun::move_folder_back() {
  if (s_.end_change != EndChange::folder_moved) return;
  fs::path moved = pack_.root();
  moved += ".moved";
  std::error_code ignored;
  if (fs::exists(moved, ignored) && !fs::exists(pack_.root(), ignored)) fs::rename(moved, pack_.root(), ignored);
}

// Every file the verdict may look at, whatever the scenario: one that is not
// there, or no regular file, reads as empty.
void ScenarioRun::read_what_is_left() {
  const fs::path root = pack_.root();
  if (s_.group == Group::regular) seen_.group = read_file(pack_.group());
  seen_.list = read_or_empty(pack_.list());
  seen_.real_list = read_or_empty(root / "real" / "figure_list.txt");
  if (!keep_.empty()) seen_.kept = read_file(keep_);
  if (fs::exists(root / "real" / "renamed")) seen_.renamed = read_or_empty(root / "real" / "renamed");
  struct stat st {};
  if (stat(pack_.list().c_str(), &st) == 0) seen_.list_mode = st.st_mode & 07777u;
}

Seen ScenarioRun::run() {
  prepare();
  start_runs();
  end_runs();
  read_what_is_left();
  return std::move(seen_);
}

}  // namespace

Seen run_scenario(const Scenario& s, const Target& target) { return ScenarioRun(s, target).run(); }

}  // namespace chaos
