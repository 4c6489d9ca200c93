#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "files.h"
#include "line_splitter.h"

namespace figures {

namespace {

// How often a list that vanishes or appears while it is opened is tried again
// before it is simply opened as it is.
constexpr int kCreateRounds = 3;
constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;

SystemError last_error() { return {static_cast<unsigned long>(errno)}; }

// Calls again while a signal interrupts the call before it could finish.
template <typename Call>
int restarted(Call call) {
  int result = -1;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

SystemError close_file(NativeFile& file) {
  if (file == kNoFile) return {};
  const int fd = file;
  file = kNoFile;
  // After EINTR the descriptor is gone on Linux; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

// Takes back the part of a line that landed, but only while it is still the
// file's end: anything after it belongs to another program. Says where the
// part stays when it can't be taken back.
AppendFile::PartialLine take_back(int fd, std::size_t landed) {
  off_t our_end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (our_end < 0 || ::fstat(fd, &st) != 0) return AppendFile::PartialLine::at_end;
  if (st.st_size != our_end) return AppendFile::PartialLine::before_other_data;
  // Another program appending between the look and the cut would lose its
  // bytes; POSIX has no truncation that checks the size first.
  if (restarted([&] { return ::ftruncate(fd, our_end - static_cast<off_t>(landed)); }) != 0) {
    return AppendFile::PartialLine::at_end;
  }
  return AppendFile::PartialLine::none;
}

// The first stop signal that arrived, or 0.
volatile sig_atomic_t stop_signal = 0;

// Every signal whose default action ends the process without a core dump.
// At their default, one arriving mid-write makes the kernel cut the write at
// a page boundary, tearing the line. SIGPIPE is one: a reader of the list
// that goes away ends the run by it, as a pipeline expects.
constexpr int kNamedStopSignals[] = {
    SIGHUP,    SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGPROF, SIGPOLL, SIGVTALRM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The real-time signals' range is known only at run time.
template <typename Visit>
bool for_each_stop_signal(Visit visit) {
  for (int signal : kNamedStopSignals) {
    if (!visit(signal)) return false;
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    if (!visit(signal)) return false;
  }
  return true;
}

void note_stop(int signal) {
  if (stop_signal == 0) stop_signal = signal;
}

// A file opened later would otherwise become a closed standard stream, and
// a message meant for standard error could land in the list.
bool open_standard_streams() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open, so this one is the lowest free.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) ::close(opened);
    return false;
  }
  return true;
}

// No SA_RESTART: a read or write blocked on a FIFO, or an open waiting for
// the other end, returns EINTR, so the run stops promptly. A signal ignored
// by whoever started us stays ignored. Nothing is masked around the writes:
// a caught signal never cuts a write to a file short.
bool catch_stop_signals() {
  struct sigaction catcher {};
  catcher.sa_handler = note_stop;
  sigemptyset(&catcher.sa_mask);
  for_each_stop_signal([&](int signal) { return sigaddset(&catcher.sa_mask, signal) == 0; });
  return for_each_stop_signal([&](int signal) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0) return false;
    return old.sa_handler == SIG_IGN || ::sigaction(signal, &catcher, nullptr) == 0;
  });
}

// A short count comes without a reason. Ending exactly at the file size
// limit, it is that limit; otherwise the disk is taken to be full.
SystemError short_write_reason(off_t end) {
  rlimit limit{};
  if (end >= 0 && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(end) >= limit.rlim_cur) {
    return {EFBIG};
  }
  return {ENOSPC};
}

// One write, never a second: the rest could land after another program's
// data. A short write is a failed write, and what of it landed is taken back.
// `landed` tells whether the list changed at all.
SystemError write_line(int fd, std::string_view data, bool& landed, AppendFile::PartialLine& partial) {
  ssize_t n = -1;
  do {
    if (stop_requested()) return {EINTR};
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  const auto done = static_cast<std::size_t>(n);
  landed = done > 0;
  if (done == data.size()) return {};
  const SystemError error = short_write_reason(::lseek(fd, 0, SEEK_CUR));
  if (done > 0) partial = take_back(fd, done);
  return error;
}

int open_list(const char* path, int create, bool& readable) {
  constexpr int kFlags = O_APPEND | O_CLOEXEC | O_NOCTTY;
  // Reading is only for a regular file's last byte. Anything else is opened
  // for writing only, as a shell's >> does: a FIFO opened for reading too
  // would have us as its reader, swallowing our own lines, and opened for
  // writing only it waits for a reader. A list we may only write is still
  // appended to.
  struct stat st {};
  readable = ::stat(path, &st) != 0 || S_ISREG(st.st_mode);
  int fd = -1;
  if (readable) {
    fd = ::open(path, O_RDWR | kFlags | create, kOwnerReadWrite);
    if (fd < 0 && errno == EACCES) readable = false;
    // Replaced by something else since the look.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      readable = false;
    }
  }
  if (!readable) fd = ::open(path, O_WRONLY | kFlags | create, kOwnerReadWrite);
  return fd;
}

// A new file's name lives in its folder, which flushing the file leaves in
// the cache.
SystemError sync_folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = restarted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return last_error();
  const int synced = restarted([&] { return ::fsync(fd); });
  // Some file systems cannot flush a folder at all; nothing more can be done.
  const SystemError error = synced != 0 && errno != EINVAL && errno != EROFS ? last_error() : SystemError{};
  ::close(fd);
  return error;
}

}  // namespace

const NativeFile kNoFile = -1;

std::string describe(SystemError error) { return std::strerror(static_cast<int>(error.code)); }

bool prepare_process() {
  if (!open_standard_streams()) return false;
  // A write past the file size limit then fails with EFBIG and is rolled
  // back and reported like a full disk, instead of ending us mid-line.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0) return false;
  return catch_stop_signals();
}

bool stop_requested() { return stop_signal != 0; }

void end_by_stop_signal() {
  const int signal = stop_signal;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(signal, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  _exit(128 + signal);
}

void write_diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

InputFile::~InputFile() { close_file(file_); }

bool InputFile::is_open() const { return file_ != kNoFile; }

SystemError InputFile::open(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return last_error();
  file_ = fd;
  return {};
}

SystemError InputFile::read(std::span<char> into, std::size_t& got) {
  for (;;) {
    if (stop_requested()) return {EINTR};
    ssize_t n = ::read(file_, into.data(), into.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

SystemError InputFile::close() { return close_file(file_); }

AppendFile::~AppendFile() { close_file(file_); }

bool AppendFile::is_open() const { return file_ != kNoFile; }

SystemError AppendFile::open(const char* path) {
  path_ = path;
  // Whether this run creates the list must be known for sure, since only then
  // is its folder flushed: an existing list is opened without O_CREAT, a
  // missing one is created exclusively, and one that another program creates
  // or removes in between means another round.
  int fd = -1;
  for (int round = 0; round < kCreateRounds; ++round) {
    fd = open_list(path, 0, readable_);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open_list(path, O_CREAT | O_EXCL, readable_);
    created_ = fd >= 0;
    if (fd >= 0 || errno != EEXIST) break;
  }
  // Still undecided (a link to a missing file is both): open it as it comes,
  // and flush the folder to be safe.
  if (fd < 0 && errno == EEXIST) {
    fd = open_list(path, O_CREAT, readable_);
    created_ = fd >= 0;
  }
  if (fd < 0) return last_error();
  file_ = fd;
  return {};
}

SystemError AppendFile::look_at_end(ListEnd& end) {
  end = {};
  struct stat st {};
  if (::fstat(file_, &st) != 0) return last_error();
  if (!readable_ || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  unsigned char last = 0;
  ssize_t n = -1;
  do {
    n = ::pread(file_, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR && !stop_requested());
  if (n < 0) return last_error();
  static const long page = ::sysconf(_SC_PAGESIZE);
  end.last_byte = n == 1 ? last : -1;
  end.on_page_boundary = page > 0 && st.st_size % page == 0;
  return {};
}

SystemError AppendFile::drop_end_mark() {
  struct stat st {};
  if (::fstat(file_, &st) != 0) return last_error();
  if (!readable_ || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  char last = 0;
  ssize_t n = -1;
  do {
    n = ::pread(file_, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  // Something else has been appended since: the mark is no longer the end.
  if (n != 1 || last != kEndOfText) return {};
  // As in the take-back, an append by another program between the look and
  // the cut would be lost with it; the window is one system call wide.
  if (restarted([&] { return ::ftruncate(file_, st.st_size - 1); }) != 0) return last_error();
  appended_ = true;  // changed, so flushed
  return {};
}

// Our runs agree on who adds a missing line end through an advisory lock,
// which nobody else's reads or writes ever wait for.
EndHold AppendFile::try_hold_end() {
  if (::flock(file_, LOCK_EX | LOCK_NB) == 0) return EndHold::held;
  // Anything but another run holding it (no lock support, say): go on alone.
  return errno == EWOULDBLOCK || errno == EINTR ? EndHold::busy : EndHold::unsupported;
}

void AppendFile::release_end() { ::flock(file_, LOCK_UN); }

// An append to a file opened with O_APPEND is one step: nothing can land on
// the same bytes, so only the first line holds the end.
bool AppendFile::appends_need_hold() { return false; }

std::chrono::milliseconds AppendFile::now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

bool AppendFile::pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds{1});
  return !stop_requested();
}

SystemError AppendFile::append(std::string_view data) {
  bool landed = false;
  const SystemError error = write_line(file_, data, landed, partial_line_);
  appended_ = appended_ || landed;
  return error;
}

// Once per run, not per line: a flush waits for the disk. Not skipped after a
// stop signal either, which only keeps further lines from being written.
SystemError AppendFile::sync() {
  if (!appended_) return {};
  appended_ = false;
  struct stat st {};
  if (::fstat(file_, &st) != 0) return last_error();
  // A FIFO or a device keeps nothing to flush.
  if (!S_ISREG(st.st_mode)) return {};
  if (restarted([&] { return ::fdatasync(file_); }) != 0) return last_error();
  return created_ ? sync_folder_of(path_) : SystemError{};
}

SystemError AppendFile::close() { return close_file(file_); }

bool same_file(const InputFile& group, const AppendFile& list) {
  struct stat in {};
  struct stat out {};
  if (::fstat(group.file_, &in) != 0 || ::fstat(list.file_, &out) != 0) return false;
  // A device such as /dev/null read and written is not reading our own lines.
  const bool grows = S_ISREG(in.st_mode) || S_ISFIFO(in.st_mode);
  return grows && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace figures
