#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "files.h"
#include "line_splitter.h"
#include "stops_posix.h"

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

// Anything but a regular file may make a read or write wait: such a file is
// used without blocking, and waited for only in wait_until_ready(). A regular
// file keeps one plain call per line. Returns whether fd may wait.
bool set_waiting(int fd) {
  struct stat st {};
  const bool waits = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  if (!waits) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return waits;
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
SystemError write_line(int fd, bool waits, std::string_view data, bool& landed, AppendFile::PartialLine& partial) {
  ssize_t n = -1;
  do {
    if (waits) {
      if (SystemError error = wait_until_ready(fd, POLLOUT)) return error;
    } else if (stop_requested()) {
      return {EINTR};
    }
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && (errno == EINTR || (waits && errno == EAGAIN)));
  if (n < 0) return last_error();
  const auto done = static_cast<std::size_t>(n);
  landed = done > 0;
  if (done == data.size()) return {};
  const SystemError error = short_write_reason(::lseek(fd, 0, SEEK_CUR));
  if (done > 0) partial = take_back(fd, done);
  return error;
}

// Opens without blocking. What would block is waited for with the stop
// signals let in, at a short interval since there is nothing to poll: a
// FIFO's reader, when `for_reader` (a socket, say, never gets one), and the
// end of another program's lease, which the kernel breaks for us (where >>
// would wait inside the open).
int open_waiting(const char* path, int flags, bool for_reader, const StopsHeld& held) {
  for (;;) {
    if (stop_requested()) {
      errno = EINTR;
      return -1;
    }
    const int fd = ::open(path, flags, kOwnerReadWrite);
    if (fd >= 0 || (errno != EWOULDBLOCK && !(for_reader && errno == ENXIO))) return fd;
    struct stat st {};
    if (errno == ENXIO && (::stat(path, &st) != 0 || !S_ISFIFO(st.st_mode))) {
      errno = ENXIO;
      return -1;
    }
    const timespec interval{0, 5'000'000};
    ::ppoll(nullptr, 0, &interval, held.before());
  }
}

int open_list(const char* path, int create, bool& readable, const StopsHeld& held) {
  constexpr int kFlags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Reading is only for a regular file's last byte. Anything else is opened
  // for writing only, as a shell's >> does: a FIFO opened for reading too
  // would have us as its reader, swallowing our own lines, and opened for
  // writing only it waits for a reader. A list we may only write is still
  // appended to.
  struct stat st {};
  readable = ::stat(path, &st) != 0 || S_ISREG(st.st_mode);
  int fd = -1;
  if (readable) {
    fd = open_waiting(path, O_RDWR | kFlags | create, false, held);
    if (fd < 0 && errno == EACCES) readable = false;
    // Replaced by something else since the look.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      readable = false;
    }
  }
  if (!readable) fd = open_waiting(path, O_WRONLY | kFlags | create, true, held);
  return fd;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The folder that holds the file a path names, through its symbolic links as
// they are now: a link to a missing file creates it where the link points.
std::string folder_holding(std::string path) {
  // As many links as the kernel follows.
  for (int hop = 0; hop < 40; ++hop) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) break;
    std::string next(target, static_cast<std::size_t>(n));
    // A relative target is relative to the link's own folder.
    path = next.front() == '/' ? next : folder_of(path) + "/" + next;
  }
  return folder_of(path);
}

// A new file's name lives in its folder, which flushing the file leaves in
// the cache.
SystemError flush_folder(int folder) {
  if (restarted([&] { return ::fsync(folder); }) == 0) return {};
  // Some file systems cannot flush a folder at all; nothing more can be done.
  return errno == EINVAL || errno == EROFS ? SystemError{} : last_error();
}

}  // namespace

const NativeFile kNoFile = -1;

InputFile::~InputFile() { close_file(file_); }

bool InputFile::is_open() const { return file_ != kNoFile; }

// A FIFO opened this way has no writer yet; its first read waits for one.
SystemError InputFile::open(const char* path) {
  const StopsHeld held;
  int fd = open_waiting(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, false, held);
  if (fd < 0) return last_error();
  file_ = fd;
  waits_ = set_waiting(fd);
  return {};
}

SystemError InputFile::read(std::span<char> into, std::size_t& got) {
  for (;;) {
    // Without a writer so far, a FIFO reads as ended; ppoll waits for a
    // writer's data or its leaving.
    if (waits_) {
      if (SystemError error = wait_until_ready(file_, POLLIN)) return error;
    } else if (stop_requested()) {
      return {EINTR};
    }
    ssize_t n = ::read(file_, into.data(), into.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR && !(waits_ && errno == EAGAIN)) return last_error();
  }
}

SystemError InputFile::close() { return close_file(file_); }

AppendFile::~AppendFile() {
  close_file(new_folder_);
  close_file(file_);
}

bool AppendFile::is_open() const { return file_ != kNoFile; }

SystemError AppendFile::open(const char* path) {
  const StopsHeld held;
  // Whether this run creates the list must be known for sure, since only then
  // is its folder flushed: an existing list is opened without O_CREAT, a
  // missing one is created exclusively, and one that another program creates
  // or removes in between means another round.
  int fd = -1;
  bool created = false;
  for (int round = 0; round < kCreateRounds; ++round) {
    fd = open_list(path, 0, readable_, held);
    if (fd >= 0 || errno != ENOENT) break;
    if (SystemError error = open_new_folder(path)) return error;
    fd = open_list(path, O_CREAT | O_EXCL, readable_, held);
    created = fd >= 0;
    if (fd >= 0 || errno != EEXIST) break;
  }
  // Still undecided (a link to a missing file is both): open it as it comes,
  // and flush the folder to be safe.
  if (fd < 0 && errno == EEXIST) {
    fd = open_list(path, O_CREAT, readable_, held);
    created = fd >= 0;
  }
  const SystemError error = fd < 0 ? last_error() : SystemError{};
  // Another program made the list meanwhile: its folder is not ours to flush.
  if (!created) close_file(new_folder_);
  if (error) return error;
  file_ = fd;
  waits_ = set_waiting(fd);
  return {};
}

// Opened before the list is created and flushed at the end: a run that
// cannot have it (too few descriptors, say) fails before it creates the list
// or writes a line, so that nothing it leaves goes unflushed, and running it
// again adds no line twice.
SystemError AppendFile::open_new_folder(const char* path) {
  if (new_folder_ != kNoFile) return {};
  const std::string folder = folder_holding(path);
  new_folder_ = restarted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  return new_folder_ < 0 ? last_error() : SystemError{};
}

namespace {

// The byte before `size`, or -1 when the file has since become shorter.
SystemError read_last_byte(int fd, off_t size, int& last) {
  unsigned char byte = 0;
  ssize_t n = -1;
  do {
    n = ::pread(fd, &byte, 1, size - 1);
  } while (n < 0 && errno == EINTR && !stop_requested());
  if (n < 0) return last_error();
  last = n == 1 ? byte : -1;
  return {};
}

// The list read at an offset, for the count of its trailing Ctrl-Z.
class ListAt final : public FileAt {
 public:
  explicit ListAt(int fd) : fd_(fd) {}

  SystemError read_at(std::span<char> into, unsigned long long offset, std::size_t& got) override {
    got = 0;
    if (stop_requested()) return {EINTR};
    const ssize_t n = restarted([&] { return ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset)); });
    if (n < 0) return last_error();
    got = static_cast<std::size_t>(n);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

SystemError AppendFile::look_at_end(ListEnd& end) {
  end = {};
  struct stat st {};
  if (::fstat(file_, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return {};
  end.size = static_cast<unsigned long long>(st.st_size);
  if (!readable_ || st.st_size == 0) return {};
  if (SystemError error = read_last_byte(file_, st.st_size, end.last_byte)) return error;
  static const long page = ::sysconf(_SC_PAGESIZE);
  end.on_page_boundary = page > 0 && st.st_size % page == 0;
  return {};
}

SystemError AppendFile::drop_end_mark() {
  // Part of the first line's append: after a stop, the list stays as it is.
  if (stop_requested()) return {EINTR};
  struct stat st {};
  if (::fstat(file_, &st) != 0) return last_error();
  if (!readable_ || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  unsigned long long marks = 0;
  ListAt list{file_};
  if (SystemError error = count_end_marks(list, static_cast<unsigned long long>(st.st_size), marks)) return error;
  if (marks == 0) return {};
  // Still the end? Another run of ours that gave up waiting for the end may
  // have cut the marks and appended its line meanwhile; a line of ours never
  // ends in Ctrl-Z.
  int last = -1;
  if (SystemError error = read_last_byte(file_, st.st_size, last)) return error;
  if (last != static_cast<unsigned char>(kEndOfText)) return {};
  if (stop_requested()) return {EINTR};
  // An append by another program between this last look at the size and
  // the cut would be lost with the marks: POSIX has no truncation that
  // checks the size.
  struct stat now {};
  if (::fstat(file_, &now) != 0) return last_error();
  if (now.st_size != st.st_size) return {};
  if (restarted([&] { return ::ftruncate(file_, st.st_size - static_cast<off_t>(marks)); }) != 0) {
    end_mark_kept_ = true;
    return last_error();
  }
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
  const SystemError error = write_line(file_, waits_, data, landed, partial_line_);
  appended_ = appended_ || landed;
  return error;
}

// Once per run, not per line: a flush waits for the disk. Not skipped after a
// stop signal either, which only keeps further lines from being written.
SystemError AppendFile::sync() {
  if (appended_) {
    appended_ = false;
    struct stat st {};
    if (::fstat(file_, &st) != 0) return last_error();
    // A FIFO or a device keeps nothing to flush.
    if (S_ISREG(st.st_mode) && restarted([&] { return ::fdatasync(file_); }) != 0) return last_error();
  }
  // The name of a list this run created, whether or not it appended: a later
  // run that appends flushes only its lines.
  if (new_folder_ == kNoFile) return {};
  const SystemError error = flush_folder(new_folder_);
  close_file(new_folder_);
  return error;
}

SystemError AppendFile::close() {
  close_file(new_folder_);
  return close_file(file_);
}

bool same_file(const InputFile& group, const AppendFile& list) {
  struct stat in {};
  struct stat out {};
  if (::fstat(group.file_, &in) != 0 || ::fstat(list.file_, &out) != 0) return false;
  // A device such as /dev/null read and written is not reading our own lines.
  const bool grows = S_ISREG(in.st_mode) || S_ISFIFO(in.st_mode);
  return grows && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace figures
