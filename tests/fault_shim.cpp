// Faults the tests inject into the program, preloaded with LD_PRELOAD. Each
// environment variable below turns on one fault; every fault touches only
// the figure list (a descriptor whose file is named figure_list.txt), and
// every other call goes straight to the C library.
//
//   FIGURES_FAULT_SYNC_ERRNO=N
//       fdatasync and fsync of the list fail with errno N, flushing nothing.
//   FIGURES_FAULT_FOREIGN_LINE=TEXT
//       the first write to the list lands only the first half of its bytes,
//       then TEXT is appended through a descriptor of its own, as another
//       program would, and the short count is returned.
//   FIGURES_FAULT_STOP_AFTER_WRITE=SIGNAL[,SIGNAL...]
//       the first whole write to the list raises each SIGNAL in turn before
//       returning.
//   FIGURES_FAULT_STOP_IN_WRITE=NTH:SIGNAL[,SIGNAL...]
//       the NTH write to the list (from 1) raises each SIGNAL in turn once it
//       has been called and before its bytes go.
//   FIGURES_FAULT_TRUNCATE_ERRNO=N
//       ftruncate of the list fails with errno N, cutting nothing.
//   FIGURES_FAULT_FOREIGN_AFTER_READ=N:TEXT
//       right after the Nth look at the list's end (a pread of the bytes up
//       to its end, from 1), TEXT is appended through a descriptor of its
//       own, as another program would. Wine's own preads of the list start
//       at its beginning and ask for more than a short list holds.
//   FIGURES_FAULT_REPLACE_END_AFTER_READ=N:TEXT
//       right after the Nth look at the list's end, as many bytes as TEXT
//       holds are cut off the list's end and TEXT is appended, as another
//       run of ours that cut that many Ctrl-Z and added its line.
//   FIGURES_FAULT_SHRINK_AFTER_READ=N:COUNT
//       right after the Nth look at the list's end, COUNT bytes are cut off
//       the list's end, as another program would.
//   FIGURES_FAULT_TRUNCATE_STALL_MS=MS
//       ftruncate of the list first waits MS milliseconds: a run stalled
//       inside its cut.
//   FIGURES_FAULT_AFTER_WRITE=NTH:replace|rewrite|truncate|move-folder|move-installer
//       right after the NTH write to the list (from 1), another program
//       replaces the list with a copy of it (written beside it, renamed over
//       it, as an editor saves), writes it again in place (cut to nothing,
//       then its bytes written back, as another editor saves), truncates it
//       to nothing, renames the folder that holds it to the same name with
//       ".moved" added, or moves its Installer folder out of it, beside it,
//       named as the folder with ".installer" added. Wine's writes at an offset (pwrite) count too.
//   FIGURES_FAULT_STOP_AFTER_READ=N:SIGNAL
//       SIGNAL is raised right after the Nth look at the list's end.
//   FIGURES_FAULT_CALL=CALL:NTH:ERRNO
//       the NTH call (from 1) of CALL fails with errno ERRNO, doing nothing:
//       CALL is read (of the group file) or write, fdatasync, fsync, close
//       (of the list).
//   FIGURES_FAULT_SHORT_WRITE=NTH
//       the NTH write to the list lands only the first half of its bytes and
//       says so, with no error.
//   FIGURES_FAULT_FROZEN_CLOCK=1
//       the monotonic clocks stand still at their first reading.
//   FIGURES_FAULT_LOG=PATH
//       one letter per call on the list is appended to PATH (the letters
//       are in shim_log.h): each open, write, flush and close, each fsync
//       of a folder, and one first, once the loader is done and the program
//       starts. A descriptor limit does not keep the log from being written.
//   FIGURES_FAULT_STOP_AFTER_OPEN=SIGNAL
//       SIGNAL is raised once, right after the list's first open.
//   FIGURES_FAULT_STOP_BEFORE_WAIT=CALL:SIGNAL
//       SIGNAL is raised once, at the last moment before the first call that
//       may wait on a FIFO, of the kind CALL names: "open" (of a FIFO),
//       "read" or "write" (on a FIFO, or a poll for it to become ready).
//       Unlike the other faults this one touches the group file too.
//   FIGURES_FAULT_RIVAL_ON_STDERR=1
//       the first poll that finds standard error ready to write returns
//       only once the pipe there is full again, filled with NUL bytes as
//       another writer of it would, between the program's poll and its
//       write. Standard error must be non-blocking, or the fill never ends.
//   FIGURES_FAULT_HOLD_STOPS_ERRNO=N
//       every rt_sigprocmask made through syscall() that blocks signals, as
//       the program holds its stop signals around a wait, fails with errno
//       N, blocking nothing. Unlike the other faults this one touches no
//       file.
//
// fsync faults also hit a folder's flush.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shim_log.h"

namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);
using ReadCall = ssize_t (*)(int, void*, size_t);
using SyncCall = int (*)(int);
using ClockCall = int (*)(clockid_t, timespec*);
using TruncateCall = int (*)(int, off_t);
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);

template <typename Call>
Call next_definition(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

const char* fault(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value ? value : nullptr;
}

struct ListPath {
  char text[4096];
};

// Whether fd is the list; its path is left in `path` for a second descriptor.
bool is_list(int fd, ListPath& path) {
  const int saved = errno;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path.text, sizeof path.text - 1);
  errno = saved;
  if (n <= 0) return false;
  path.text[n] = '\0';
  return std::string_view(path.text, static_cast<std::size_t>(n)).ends_with("/figure_list.txt");
}

bool is_group(int fd) {
  const int saved = errno;
  char link[64];
  char text[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, text, sizeof text - 1);
  errno = saved;
  return n > 0 && std::string_view(text, static_cast<std::size_t>(n)).ends_with("/group19_figures.txt");
}

// Whether this call of `call` is the one FIGURES_FAULT_CALL names; if so,
// errno is set to its code. Each call counts only on its own file.
bool call_fails(const char* call, int& count) {
  ++count;
  const char* setting = fault("FIGURES_FAULT_CALL");
  const std::size_t length = std::strlen(call);
  if (!setting || std::strncmp(setting, call, length) != 0 || setting[length] != ':') return false;
  char* rest = nullptr;
  const long nth = std::strtol(setting + length + 1, &rest, 10);
  if (count != nth || *rest != ':') return false;
  errno = std::atoi(rest + 1);
  return true;
}

void log_event(char event) {
  const char* log = fault("FIGURES_FAULT_LOG");
  if (!log) return;
  const int saved = errno;
  static const WriteCall real = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EMFILE) {
    // The run's own descriptor limit: raised for the log alone, where the
    // hard limit leaves room, and put back before the program sees it.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      const rlimit more{limit.rlim_cur + 1, limit.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &more) == 0) {
        fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
    }
  }
  if (fd >= 0) {
    static_cast<void>(real(fd, &event, 1));
    ::close(fd);
  }
  errno = saved;
}

// Whether any of the list's modes is on, so that other descriptors are left
// alone at no cost otherwise.
bool watching_list() {
  return fault("FIGURES_FAULT_LOG") || fault("FIGURES_FAULT_CALL") || fault("FIGURES_FAULT_SHORT_WRITE") ||
         fault("FIGURES_FAULT_AFTER_WRITE");
}

int sync_unless_failing(int fd, SyncCall real, const char* call, int& count) {
  ListPath path;
  if (!fault("FIGURES_FAULT_SYNC_ERRNO") && !watching_list()) return real(fd);
  struct stat st {};
  const bool folder = std::strcmp(call, "fsync") == 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (folder) {
    const int result = call_fails(call, count) ? -1 : real(fd);
    log_event(result == 0 ? shim_log::kFolderFlush : shim_log::kFolderFlushFailed);
    return result;
  }
  if (!is_list(fd, path)) return real(fd);
  int result = -1;
  if (const char* code = fault("FIGURES_FAULT_SYNC_ERRNO")) {
    errno = std::atoi(code);
  } else if (!call_fails(call, count)) {
    result = real(fd);
  }
  log_event(result == 0 ? shim_log::kFlush : shim_log::kFlushFailed);
  return result;
}

// The program started: the loader found room for every library.
__attribute__((constructor)) void log_start() { log_event(shim_log::kStarted); }

int fdatasync_calls = 0, fsync_calls = 0, write_calls = 0, read_calls = 0, close_calls = 0;

bool foreign_line_written = false;
bool stop_raised = false;
int list_preads = 0;

void append_as_another_program(const ListPath& path, std::string_view text, WriteCall real) {
  const int saved = errno;
  const int other = ::open(path.text, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (other >= 0) {
    static_cast<void>(real(other, text.data(), text.size()));
    ::close(other);
  }
  errno = saved;
}

WriteCall real_write() {
  static const WriteCall real = next_definition<WriteCall>("write");
  return real;
}

// Through the system call: the C library's raise refuses the two signals
// it keeps for itself, which the program must catch too.
void raise_any(int signal) {
  const int saved = errno;
  ::syscall(SYS_tgkill, ::getpid(), ::gettid(), signal);
  errno = saved;
}

bool stop_before_wait_raised = false;

void stop_before_wait(std::string_view call) {
  const char* value = stop_before_wait_raised ? nullptr : fault("FIGURES_FAULT_STOP_BEFORE_WAIT");
  if (!value) return;
  const std::string_view setting(value);
  const std::size_t colon = setting.find(':');
  if (colon == std::string_view::npos || setting.substr(0, colon) != call) return;
  stop_before_wait_raised = true;
  raise_any(std::atoi(value + colon + 1));
}

bool is_fifo(int fd) {
  const int saved = errno;
  struct stat st {};
  const bool fifo = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  errno = saved;
  return fifo;
}

bool is_fifo(const char* path) {
  const int saved = errno;
  struct stat st {};
  const bool fifo = ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
  errno = saved;
  return fifo;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  using OpenCall = int (*)(const char*, int, ...);
  static const OpenCall real = next_definition<OpenCall>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list rest;
    va_start(rest, flags);
    mode = va_arg(rest, mode_t);
    va_end(rest);
  }
  if (is_fifo(path)) stop_before_wait("open");
  const int fd = real(path, flags, mode);
  static bool stop_after_open_raised = false;
  const char* stop = stop_after_open_raised ? nullptr : fault("FIGURES_FAULT_STOP_AFTER_OPEN");
  ListPath list;
  if (fd >= 0 && (stop || fault("FIGURES_FAULT_LOG")) && is_list(fd, list)) {
    log_event(flags & O_CREAT ? shim_log::kOpenMayCreate : shim_log::kOpen);
    if (stop) {
      stop_after_open_raised = true;
      raise_any(std::atoi(stop));
    }
  }
  return fd;
}

extern "C" ssize_t read(int fd, void* into, size_t size) {
  static const ReadCall real = next_definition<ReadCall>("read");
  if (is_fifo(fd)) stop_before_wait("read");
  if (fault("FIGURES_FAULT_CALL") && is_group(fd) && call_fails("read", read_calls)) return -1;
  return real(fd, into, size);
}

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  using PpollCall = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
  static const PpollCall real = next_definition<PpollCall>("ppoll");
  if (count == 1 && (fds[0].events & POLLIN)) stop_before_wait("read");
  if (count == 1 && (fds[0].events & POLLOUT)) stop_before_wait("write");
  static bool rival_wrote = false;
  if (rival_wrote || count != 1 || fds[0].fd != STDERR_FILENO || !fault("FIGURES_FAULT_RIVAL_ON_STDERR")) {
    return real(fds, count, timeout, mask);
  }
  const int ready = real(fds, count, timeout, mask);
  if (ready > 0 && (fds[0].revents & POLLOUT)) {
    rival_wrote = true;
    const int saved = errno;
    // Pages while they fit, then bytes, so that nothing is left over.
    static const char page[4096] = {};
    while (real_write()(STDERR_FILENO, page, sizeof page) > 0) {
    }
    while (real_write()(STDERR_FILENO, page, 1) > 0) {
    }
    errno = saved;
  }
  return ready;
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next_definition<SyncCall>("fdatasync");
  return sync_unless_failing(fd, real, "fdatasync", fdatasync_calls);
}

extern "C" int fsync(int fd) {
  static const SyncCall real = next_definition<SyncCall>("fsync");
  return sync_unless_failing(fd, real, "fsync", fsync_calls);
}

extern "C" int close(int fd) {
  static const SyncCall real = next_definition<SyncCall>("close");
  ListPath path;
  if (!watching_list() || !is_list(fd, path)) return real(fd);
  // A failing close still lets the descriptor go, as Linux does.
  if (call_fails("close", close_calls)) {
    const int saved = errno;
    real(fd);
    log_event(shim_log::kCloseFailed);
    errno = saved;
    return -1;
  }
  const int result = real(fd);
  log_event(result == 0 ? shim_log::kClose : shim_log::kCloseFailed);
  return result;
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  static const ClockCall real = next_definition<ClockCall>("clock_gettime");
  static timespec frozen{-1, 0};
  const bool monotonic = clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_BOOTTIME;
  if (!monotonic || !fault("FIGURES_FAULT_FROZEN_CLOCK")) return real(clock, now);
  if (frozen.tv_sec < 0 && real(clock, &frozen) != 0) return -1;
  *now = frozen;
  return 0;
}

extern "C" int ftruncate(int fd, off_t length) {
  static const TruncateCall real = next_definition<TruncateCall>("ftruncate");
  ListPath path;
  if (const char* code = fault("FIGURES_FAULT_TRUNCATE_ERRNO"); code && is_list(fd, path)) {
    errno = std::atoi(code);
    return -1;
  }
  if (const char* ms = fault("FIGURES_FAULT_TRUNCATE_STALL_MS"); ms && is_list(fd, path)) {
    const long wait = std::atol(ms);
    timespec stall{wait / 1000, wait % 1000 * 1'000'000};
    while (::nanosleep(&stall, &stall) != 0 && errno == EINTR) {
    }
  }
  return real(fd, length);
}

namespace {

// FIGURES_FAULT_AFTER_WRITE: another program replaces or truncates the list.
void change_after_write(const ListPath& path, int nth_write) {
  const char* change = fault("FIGURES_FAULT_AFTER_WRITE");
  const char* colon = change ? std::strchr(change, ':') : nullptr;
  if (!colon || std::atoi(change) != nth_write) return;
  const int saved = errno;
  const std::string_view what(colon + 1);
  if (what == "truncate") {
    static_cast<void>(::truncate(path.text, 0));
  } else if (what == "move-folder") {
    char folder[sizeof path.text], moved[sizeof path.text + 8];
    std::snprintf(folder, sizeof folder, "%s", path.text);
    if (char* slash = std::strrchr(folder, '/')) *slash = '\0';
    std::snprintf(moved, sizeof moved, "%s.moved", folder);
    static_cast<void>(::rename(folder, moved));
  } else if (what == "move-installer") {
    char folder[sizeof path.text], installer[sizeof path.text + 16], moved[sizeof path.text + 16];
    std::snprintf(folder, sizeof folder, "%s", path.text);
    if (char* slash = std::strrchr(folder, '/')) *slash = '\0';
    std::snprintf(installer, sizeof installer, "%s/Installer", folder);
    std::snprintf(moved, sizeof moved, "%s.installer", folder);
    static_cast<void>(::rename(installer, moved));
  } else if (what == "rewrite") {
    // Past this library's own pread, pwrite and ftruncate, which would count
    // these as the run's.
    struct stat st {};
    const int fd = ::open(path.text, O_RDWR | O_CLOEXEC);
    char* bytes = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<char*>(std::malloc(st.st_size + 1)) : nullptr;
    if (bytes && ::syscall(SYS_pread64, fd, bytes, st.st_size, 0) == st.st_size &&
        ::syscall(SYS_ftruncate, fd, 0) == 0) {
      static_cast<void>(::syscall(SYS_pwrite64, fd, bytes, st.st_size, 0));
    }
    std::free(bytes);
    if (fd >= 0) ::close(fd);
  } else {
    char copy[sizeof path.text + 8];
    std::snprintf(copy, sizeof copy, "%s.saved", path.text);
    const int from = ::open(path.text, O_RDONLY | O_CLOEXEC);
    const int to = ::open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char block[65536];
    for (ssize_t n = 0; from >= 0 && to >= 0 && (n = ::read(from, block, sizeof block)) > 0;) {
      static_cast<void>(real_write()(to, block, static_cast<size_t>(n)));
    }
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    static_cast<void>(::rename(copy, path.text));
  }
  errno = saved;
}

}  // namespace

namespace {

// Whether a read asks for exactly the bytes up to the file's end.
bool reads_to_end(int fd, size_t size, off_t at) {
  const int saved = errno;
  struct stat st {};
  const bool to_end = ::fstat(fd, &st) == 0 && at + static_cast<off_t>(size) == st.st_size;
  errno = saved;
  return to_end;
}

// A look at the list's end, then another program's line if this is the look
// FIGURES_FAULT_FOREIGN_AFTER_READ or FIGURES_FAULT_REPLACE_END_AFTER_READ
// names.
ssize_t pread_then_foreign(PreadCall real, int fd, void* into, size_t size, off_t at) {
  const char* foreign = fault("FIGURES_FAULT_FOREIGN_AFTER_READ");
  const char* replace = fault("FIGURES_FAULT_REPLACE_END_AFTER_READ");
  const char* stop = fault("FIGURES_FAULT_STOP_AFTER_READ");
  const char* shrink = fault("FIGURES_FAULT_SHRINK_AFTER_READ");
  const bool look = (foreign || replace || stop || shrink) && reads_to_end(fd, size, at);
  const ssize_t n = real(fd, into, size, at);
  ListPath path;
  if (!look || !is_list(fd, path)) return n;
  ++list_preads;
  if (foreign && list_preads == std::atoi(foreign)) {
    if (const char* colon = std::strchr(foreign, ':')) append_as_another_program(path, colon + 1, real_write());
  }
  if (stop && list_preads == std::atoi(stop)) {
    if (const char* colon = std::strchr(stop, ':')) raise_any(std::atoi(colon + 1));
  }
  if (shrink && list_preads == std::atoi(shrink)) {
    if (const char* colon = std::strchr(shrink, ':')) {
      const int saved = errno;
      struct stat st {};
      if (::stat(path.text, &st) == 0) static_cast<void>(::truncate(path.text, st.st_size - std::atol(colon + 1)));
      errno = saved;
    }
  }
  if (replace && list_preads == std::atoi(replace)) {
    if (const char* colon = std::strchr(replace, ':')) {
      const int saved = errno;
      struct stat st {};
      if (::stat(path.text, &st) == 0) ::truncate(path.text, st.st_size - static_cast<off_t>(std::strlen(colon + 1)));
      errno = saved;
      append_as_another_program(path, colon + 1, real_write());
    }
  }
  return n;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* into, size_t size, off_t at) {
  static const PreadCall real = next_definition<PreadCall>("pread");
  return pread_then_foreign(real, fd, into, size, at);
}

// Wine's own name for it.
extern "C" ssize_t pread64(int fd, void* into, size_t size, off_t at) {
  static const PreadCall real = next_definition<PreadCall>("pread64");
  return pread_then_foreign(real, fd, into, size, at);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const WriteCall real = real_write();
  if (is_fifo(fd)) stop_before_wait("write");
  const char* foreign = foreign_line_written ? nullptr : fault("FIGURES_FAULT_FOREIGN_LINE");
  const char* stop = stop_raised ? nullptr : fault("FIGURES_FAULT_STOP_AFTER_WRITE");
  static bool stop_in_write_raised = false;
  const char* in_write = stop_in_write_raised ? nullptr : fault("FIGURES_FAULT_STOP_IN_WRITE");
  ListPath path;
  if ((!foreign && !stop && !in_write && !watching_list()) || !is_list(fd, path)) return real(fd, data, size);
  if (foreign) {
    foreign_line_written = true;
    const ssize_t landed = real(fd, data, size / 2);
    if (landed < 0) return landed;
    append_as_another_program(path, foreign, real);
    return landed;
  }
  if (call_fails("write", write_calls)) {
    log_event(shim_log::kWriteCut);
    return -1;
  }
  const char* signals = in_write ? std::strchr(in_write, ':') : nullptr;
  if (signals && write_calls == std::atoi(in_write)) {
    stop_in_write_raised = true;
    for (char* next = const_cast<char*>(signals + 1); *next;) {
      raise_any(static_cast<int>(std::strtol(next, &next, 10)));
      if (*next == ',') ++next;
    }
  }
  const char* short_write = fault("FIGURES_FAULT_SHORT_WRITE");
  const bool cut = short_write && write_calls == std::atoi(short_write) && size > 1;
  const ssize_t written = real(fd, data, cut ? size / 2 : size);
  log_event(written == static_cast<ssize_t>(size) ? shim_log::kWrite : shim_log::kWriteCut);
  change_after_write(path, write_calls);
  if (stop && written == static_cast<ssize_t>(size)) {
    stop_raised = true;
    for (char* next = const_cast<char*>(stop); *next;) {
      raise_any(static_cast<int>(std::strtol(next, &next, 10)));
      if (*next == ',') ++next;
    }
  }
  return written;
}

// The program reaches the signal calls the C library refuses it through
// syscall(), which takes what the call it names takes: six words at most.
extern "C" long syscall(long number, ...) {
  using SyscallCall = long (*)(long, ...);
  static const SyscallCall real = next_definition<SyscallCall>("syscall");
  va_list rest;
  va_start(rest, number);
  long words[6];
  for (long& word : words) word = va_arg(rest, long);
  va_end(rest);
  if (const char* code = fault("FIGURES_FAULT_HOLD_STOPS_ERRNO");
      code && number == SYS_rt_sigprocmask && words[0] == SIG_BLOCK) {
    errno = std::atoi(code);
    return -1;
  }
  return real(number, words[0], words[1], words[2], words[3], words[4], words[5]);
}

namespace {

using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);

// Wine writes the list at the offset of its end.
ssize_t pwrite_then_change(PwriteCall real, int fd, const void* data, size_t size, off_t at) {
  const ssize_t written = real(fd, data, size, at);
  static int pwrite_calls = 0;
  ListPath path;
  if (fault("FIGURES_FAULT_AFTER_WRITE") && is_list(fd, path)) change_after_write(path, ++pwrite_calls);
  return written;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  static const PwriteCall real = next_definition<PwriteCall>("pwrite");
  return pwrite_then_change(real, fd, data, size, at);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  static const PwriteCall real = next_definition<PwriteCall>("pwrite64");
  return pwrite_then_change(real, fd, data, size, at);
}
