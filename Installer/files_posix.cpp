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

namespace figures {

namespace {

// How long a list ending on a page boundary without LF is watched before its
// last byte is believed.
constexpr std::chrono::milliseconds kSettlePause{1};
constexpr int kSettleAttempts = 100;
// How long a run waits for another run of ours to add a missing line end.
constexpr std::chrono::milliseconds kEndLockWait{1000};
// How often a list that vanishes or appears while it is opened is tried again
// before it is simply opened as it is.
constexpr int kCreateRounds = 3;
constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;

SystemError last_error() { return {static_cast<unsigned long>(errno)}; }

SystemError close_file(NativeFile& file) {
  if (file == kNoFile) return {};
  const int fd = file;
  file = kNoFile;
  // After EINTR the descriptor is gone on Linux; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

// Our runs agree on who adds a missing line end through an advisory lock,
// which nobody else's reads or writes ever wait for.
bool lock_end(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kEndLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Anything but another run holding it (no lock support, say): go on alone.
    if ((errno != EWOULDBLOCK && errno != EINTR) || stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kSettlePause);
  }
}

// Takes back the part of a line that landed, but only while it is still the
// file's end: anything after it belongs to another program. The write failure
// is what gets reported, whether or not this succeeds.
void take_back(int fd, std::size_t landed) {
  off_t our_end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (our_end >= 0 && ::fstat(fd, &st) == 0 && st.st_size == our_end) {
    static_cast<void>(::ftruncate(fd, our_end - static_cast<off_t>(landed)));
  }
}

// The first stop signal that arrived, or 0.
volatile sig_atomic_t stop_signal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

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

// No SA_RESTART: a read blocked on a FIFO, or an open waiting for its
// writer, returns EINTR, so the run stops promptly. A signal ignored by
// whoever started us stays ignored.
bool catch_stop_signals() {
  struct sigaction catcher {};
  catcher.sa_handler = note_stop;
  sigemptyset(&catcher.sa_mask);
  for (int signal : kStopSignals) sigaddset(&catcher.sa_mask, signal);
  for (int signal : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0) return false;
    if (old.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, &catcher, nullptr) != 0) return false;
  }
  return true;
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
SystemError write_line(int fd, std::string_view data, bool& landed) {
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
  if (done > 0) take_back(fd, done);
  return error;
}

// Reading is only for the last byte; a list we may only write is still
// appended to.
int open_list(const char* path, int create, bool& readable) {
  constexpr int kFlags = O_APPEND | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path, O_RDWR | kFlags | create, kOwnerReadWrite);
  readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(path, O_WRONLY | kFlags | create, kOwnerReadWrite);
  return fd;
}

// A new file's name lives in its folder, which flushing the file leaves in
// the cache.
SystemError sync_folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  int synced = -1;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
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

SystemError AppendFile::last_byte(int& byte) {
  byte = -1;
  const int fd = file_;
  static const long page = ::sysconf(_SC_PAGESIZE);
  off_t seen = -1;
  for (int attempt = 1;; ++attempt) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (!readable_ || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
    if (st.st_size != seen) {
      unsigned char last = 0;
      ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      byte = n == 1 ? last : -1;
      seen = st.st_size;
    }
    // Another program's write grows the file a page at a time, so while it
    // runs the size can stop on a page boundary inside its line. A byte other
    // than LF there counts only once the size has held still a while.
    const bool maybe_mid_write = byte != '\n' && page > 0 && st.st_size % page == 0;
    if (!maybe_mid_write || attempt == kSettleAttempts) return {};
    std::this_thread::sleep_for(kSettlePause);
  }
}

bool AppendFile::hold_end() { return lock_end(file_); }

void AppendFile::release_end() { ::flock(file_, LOCK_UN); }

SystemError AppendFile::append(std::string_view data) {
  bool landed = false;
  const SystemError error = write_line(file_, data, landed);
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
  int synced = -1;
  do {
    synced = ::fdatasync(file_);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return last_error();
  return created_ ? sync_folder_of(path_) : SystemError{};
}

SystemError AppendFile::close() { return close_file(file_); }

}  // namespace figures
