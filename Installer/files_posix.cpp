#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "files.h"
#include "process.h"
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
auto restarted(Call call) {
  decltype(call()) result = -1;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Lists past 2 GiB, and the end lock's byte far past any end.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");
// Far past any real end of the list, where no reader or writer comes.
constexpr off_t kEndLockOffset = off_t{1} << 62;

SystemError close_file(NativeFile& file) {
  if (file == kNoFile) return {};
  const int fd = file;
  file = kNoFile;
  // After EINTR the descriptor is gone on Linux; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

// Anything but a regular file may make a read or write wait: such a file is
// used without blocking, and waited for only in wait_until_ready(). A regular
// file keeps one plain call per line. Returns whether fd may wait.
bool set_waiting(int fd) {
  struct stat st {};
  const bool waits = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  const int flags = waits ? -1 : ::fcntl(fd, F_GETFL);
  // Left non-blocking, a regular file still never makes a call wait.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return waits;
}

// One write, never a second: the rest could land after another program's
// data. `landed` says how much of it did.
SystemError write_line(int fd, bool waits, std::string_view data, std::size_t& landed) {
  ssize_t n = -1;
  landed = 0;
  do {
    if (waits) {
      if (SystemError error = wait_until_ready(fd, POLLOUT)) return error;
    } else if (stop_requested()) {
      return {EINTR};
    }
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && (errno == EINTR || (waits && errno == EAGAIN)));
  if (n < 0) return last_error();
  landed = static_cast<std::size_t>(n);
  return {};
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

// Where a path is looked up again: its name in the folder held open, or the
// path itself.
struct LookUp {
  int at;
  std::string name;
};
LookUp look_up(int folder, const std::string& path) {
  if (folder == kNoFile) return {AT_FDCWD, path};
  return {folder, path.substr(path.rfind('/') + 1)};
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
  special_ = set_waiting(fd);
  return {};
}

SystemError InputFile::read(std::span<char> into, std::size_t& got) {
  for (;;) {
    // Without a writer so far, a FIFO reads as ended; ppoll waits for a
    // writer's data or its leaving.
    if (special_) {
      if (SystemError error = wait_until_ready(file_, POLLIN)) return error;
    } else if (stop_requested()) {
      return {EINTR};
    }
    ssize_t n = ::read(file_, into.data(), into.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR && !(special_ && errno == EAGAIN)) return last_error();
  }
}

SystemError InputFile::close() { return close_file(file_); }

AppendFile::~AppendFile() {
  close_file(list_folder_);
  close_file(new_folder_);
  close_file(file_);
}

bool AppendFile::is_open() const { return file_ != kNoFile; }

SystemError AppendFile::open(const char* path) {
  const StopsHeld held;
  path_ = path;
  // Whether this run creates the list must be known for sure, since only then
  // is its folder flushed: an existing list is opened without O_CREAT, a
  // missing one is created exclusively, and one that another program creates
  // or removes in between means another round.
  int fd = -1;
  bool created = false;
  for (int round = 0; round < kCreateRounds; ++round) {
    fd = open_list(path, 0, readable_, held);
    if (fd >= 0 || errno != ENOENT) break;
    if (SystemError error = open_new_folder()) return error;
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
  special_ = set_waiting(fd);
  // Without it the name is looked up by the path.
  list_folder_ = ::open(folder_of(path_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return {};
}

// Opened before the list is created and flushed at the end: a run that
// cannot have it (too few descriptors, say) fails before it creates the list
// or writes a line, so that nothing it leaves goes unflushed, and running it
// again adds no line twice.
SystemError AppendFile::open_new_folder() {
  if (new_folder_ != kNoFile) return {};
  const std::string folder = folder_holding(path_);
  new_folder_ = restarted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  return new_folder_ < 0 ? last_error() : SystemError{};
}

SystemError AppendFile::size(std::optional<unsigned long long>& size) {
  size.reset();
  struct stat st {};
  if (::fstat(file_, &st) != 0) return last_error();
  if (S_ISREG(st.st_mode)) size = static_cast<unsigned long long>(st.st_size);
  return {};
}

SystemError AppendFile::read_at(std::span<char> into, unsigned long long offset, std::size_t& got) {
  got = 0;
  if (stop_requested()) return {EINTR};
  const ssize_t n = restarted([&] { return ::pread(file_, into.data(), into.size(), static_cast<off_t>(offset)); });
  if (n < 0) return last_error();
  got = static_cast<std::size_t>(n);
  return {};
}

SystemError AppendFile::cut(unsigned long long size) {
  if (restarted([&] { return ::ftruncate(file_, static_cast<off_t>(size)); }) != 0) return last_error();
  changed_ = true;
  return {};
}

SystemError AppendFile::append(std::string_view data, std::size_t& landed) {
  const SystemError error = write_line(file_, special_, data, landed);
  changed_ = changed_ || landed > 0;
  return error;
}

// With O_APPEND, the file position after a write is where that write ended.
SystemError AppendFile::append_end(unsigned long long& end) {
  const off_t at = ::lseek(file_, 0, SEEK_CUR);
  if (at < 0) return last_error();
  end = static_cast<unsigned long long>(at);
  return {};
}

// A short count comes without a reason. Ending exactly at the file size
// limit, it is that limit; otherwise the disk is taken to be full.
SystemError AppendFile::short_append_reason(unsigned long long end) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end >= limit.rlim_cur) {
    return {EFBIG};
  }
  return {ENOSPC};
}

namespace {

// The end lock's byte, to lock (F_WRLCK) or let go (F_UNLCK).
struct flock end_lock_byte(short type) {
  struct flock byte {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = kEndLockOffset;
  byte.l_len = 1;
  return byte;
}

}  // namespace

// A lock of the open file itself, not of the process: nothing else this
// process opens or closes lets go of it. Another program's flock never
// meets it; another's fcntl lock over the whole file does.
EndLock AppendFile::try_lock_end() {
  struct flock lock = end_lock_byte(F_WRLCK);
  if (::fcntl(file_, F_OFD_SETLK, &lock) == 0) return EndLock::held;
  return errno == EAGAIN || errno == EACCES || errno == EINTR ? EndLock::busy : EndLock::unsupported;
}

void AppendFile::unlock_end() {
  struct flock unlock = end_lock_byte(F_UNLCK);
  ::fcntl(file_, F_OFD_SETLK, &unlock);
}

unsigned long AppendFile::page_size() {
  static const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<unsigned long>(page) : 0;
}

SystemError AppendFile::still_named(bool& same) {
  struct stat named {};
  struct stat open {};
  if (::fstat(file_, &open) != 0) return last_error();
  const LookUp named_now = look_up(list_folder_, path_);
  if (::fstatat(named_now.at, named_now.name.c_str(), &named, 0) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return last_error();
    same = false;
    return {};
  }
  same = named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  return {};
}

SystemError AppendFile::read_named_at(std::span<char> into, unsigned long long offset, std::size_t& got) {
  got = 0;
  // Non-blocking: the path may name a FIFO by now.
  const LookUp named_now = look_up(list_folder_, path_);
  const int fd = restarted(
      [&] { return ::openat(named_now.at, named_now.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? SystemError{} : last_error();
  struct stat st {};
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    n = restarted([&] { return ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset)); });
  }
  const SystemError error = n < 0 ? last_error() : SystemError{};
  ::close(fd);
  got = n > 0 ? static_cast<std::size_t>(n) : 0;
  return error;
}

// Once per run, not per line: a flush waits for the disk. Not skipped after a
// stop signal either, which only keeps further lines from being written.
SystemError AppendFile::sync() {
  if (changed_) {
    changed_ = false;
    // A FIFO or a device keeps nothing to flush.
    if (!special_ && restarted([&] { return ::fdatasync(file_); }) != 0) return last_error();
  }
  // The name of a list this run created, whether or not it appended: a later
  // run that appends flushes only its lines.
  if (new_folder_ == kNoFile) return {};
  const SystemError error = flush_folder(new_folder_);
  close_file(new_folder_);
  return error;
}

SystemError AppendFile::close() {
  close_file(list_folder_);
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
