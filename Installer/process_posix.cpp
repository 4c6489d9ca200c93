#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "process.h"
#include "stops_posix.h"

namespace figures {

namespace {

// The first stop signal that arrived, or 0.
volatile sig_atomic_t stop_signal = 0;

// Signals left at their default: those whose default is to ignore, to stop
// or to dump core, the two no program can catch, and SIGXFSZ, ignored. Every
// other signal up to the last real-time one ends a process at its default,
// and one arriving mid-write would have the kernel cut the write at a page
// boundary, tearing the line; so all of them are caught, one a newer kernel
// adds too. SIGPIPE is one: a reader of the list that goes away ends the run
// by it, as a pipeline expects.
constexpr int kNotStopSignals[] = {SIGCHLD, SIGCONT, SIGURG,  SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU,
                                   SIGSTOP, SIGKILL, SIGQUIT, SIGILL,   SIGTRAP, SIGABRT, SIGBUS,
                                   SIGFPE,  SIGSEGV, SIGXCPU, SIGSYS,   SIGXFSZ};
constexpr int kLastSignal = _NSIG - 1;

bool is_stop_signal(int signal) {
  return std::find(std::begin(kNotStopSignals), std::end(kNotStopSignals), signal) == std::end(kNotStopSignals);
}

// A signal set as the kernel takes it. The C library's own calls refuse the
// two signals below SIGRTMIN it keeps for its threads; this program starts
// none, so it handles those two through the system calls.
struct KernelSignals {
  static constexpr int kWordBits = CHAR_BIT * sizeof(unsigned long);
  unsigned long words[(kLastSignal + kWordBits - 1) / kWordBits] = {};
  void add(int signal) { words[(signal - 1) / kWordBits] |= 1UL << ((signal - 1) % kWordBits); }
  bool has(int signal) const { return words[(signal - 1) / kWordBits] >> ((signal - 1) % kWordBits) & 1; }
};

// Every signal this run caught.
KernelSignals caught;

// A signal's action in the system call's own form, for the C library's two
// signals. Only the handler is read, and it comes first where rt_sigaction
// takes four arguments and the handler leads: every architecture named
// below. The rest (the flags, a restorer on some, the mask) differs among
// them and is never read: it is copied whole from the form the C library
// gives SIGURG, in room enough for the largest. Elsewhere (MIPS puts the
// flags first, SPARC and Alpha take the restorer as an argument, x32 has
// 64-bit fields behind 32-bit pointers) those two stay at their default.
#if (defined(__x86_64__) && defined(__LP64__)) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__riscv) || defined(__loongarch__) || defined(__powerpc__)
constexpr bool kKnownKernelAction = true;
#else
constexpr bool kKnownKernelAction = false;
#endif
struct KernelAction {
  void (*handler)(int);
  unsigned char rest[sizeof(unsigned long) + sizeof(void (*)()) + sizeof(KernelSignals)];
};

long kernel_sigaction(int signal, const KernelAction* action, KernelAction* old) {
  return ::syscall(SYS_rt_sigaction, signal, action, old, sizeof(KernelSignals));
}

void note_stop(int signal) {
  if (stop_signal == 0) stop_signal = signal;
}

// Set while a message goes out: the SIGPIPE our own write of it raises, on a
// standard error nobody reads, is no stop. The kernel sends that one as if
// from our own process; one another process sends still stops the run.
volatile sig_atomic_t writing_message = 0;

void on_stop_signal(int signal, siginfo_t* info, void*) {
  if (signal == SIGPIPE && writing_message && info->si_code == SI_USER && info->si_pid == ::getpid()) return;
  note_stop(signal);
}

// The kernel's form of `action`, for the two signals the C library refuses,
// as the C library would set it (with a restorer where the kernel takes
// one). Taken from SIGURG,
// which is no stop signal, held meanwhile so that one arriving then still
// meets its own action.
bool kernel_form(const struct sigaction& action, KernelAction& form) {
  sigset_t urgent, before;
  sigemptyset(&urgent);
  sigaddset(&urgent, SIGURG);
  struct sigaction own {};
  if (::sigprocmask(SIG_BLOCK, &urgent, &before) != 0) return false;
  const bool taken = ::sigaction(SIGURG, &action, &own) == 0 && kernel_sigaction(SIGURG, nullptr, &form) == 0 &&
                     ::sigaction(SIGURG, &own, nullptr) == 0;
  return ::sigprocmask(SIG_SETMASK, &before, nullptr) == 0 && taken;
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

// No SA_RESTART: a wait returns EINTR, so the run stops promptly. A signal
// ignored by whoever started us stays ignored. Nothing is masked around the
// writes to a regular file: a caught signal never cuts such a write short.
bool catch_stop_signals() {
  struct sigaction catcher {};
  catcher.sa_sigaction = on_stop_signal;
  catcher.sa_flags = SA_SIGINFO;
  sigfillset(&catcher.sa_mask);
  KernelAction kernel_catcher{};
  const bool have_kernel_catcher = kKnownKernelAction && kernel_form(catcher, kernel_catcher);
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (!is_stop_signal(signal)) continue;
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0) {
      if (old.sa_handler == SIG_IGN) continue;
      if (::sigaction(signal, &catcher, nullptr) != 0) return false;
    } else {
      if (!have_kernel_catcher) continue;
      KernelAction now{};
      if (kernel_sigaction(signal, nullptr, &now) != 0) return false;
      if (now.handler == SIG_IGN) continue;
      if (kernel_sigaction(signal, &kernel_catcher, nullptr) != 0) return false;
    }
    caught.add(signal);
  }
  return true;
}

}  // namespace

// The system call fails only on a bad size or address, and prepare_process()
// made the same call with the same size; should it fail all the same, the
// mask is left as it was and never "restored" to what was never read.
StopsHeld::StopsHeld() {
  sigemptyset(&before_);
  if (::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &caught, &before_, sizeof(KernelSignals)) != 0) {
    error_ = {static_cast<unsigned long>(errno)};
  }
}

StopsHeld::~StopsHeld() {
  if (!error_) ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before_, nullptr, sizeof(KernelSignals));
}

namespace {

SystemError wait_until_ready(int fd, short events, const StopsHeld& held) {
  for (;;) {
    if (stop_requested()) return {EINTR};
    pollfd ready{fd, events, 0};
    if (::ppoll(&ready, 1, nullptr, held.before()) > 0) return {};
    if (errno != EINTR) return {static_cast<unsigned long>(errno)};
  }
}

}  // namespace

SystemError wait_until_ready(int fd, short events) {
  const StopsHeld held;
  // Unheld, a stop just before the wait would be missed, and a wait on a file
  // may have no end: the step fails instead.
  if (held.error()) return held.error();
  return wait_until_ready(fd, events, held);
}

std::string describe(SystemError error) { return std::strerror(static_cast<int>(error.code)); }

namespace {

// A message nobody reads must not stop the run: the SIGPIPE our write of it
// raises is told from one another process sends, and does not count.
void write_message(std::string_view text) {
  writing_message = 1;
  for (std::size_t done = 0; done < text.size();) {
    // A reader that stopped reading keeps a pipe full: only a stop ends the
    // wait, or the write another writer's data kept waiting, and a stopped
    // run's message is not needed. Waited for even when the stop signals
    // cannot be held: the message is worth more than the one stop that could
    // then come just before the wait and be kept only until the reader reads.
    // Held for the wait alone: the SIGPIPE of our own write must meet the
    // handler while writing_message says so.
    if (const StopsHeld held; wait_until_ready(STDERR_FILENO, POLLOUT, held)) break;
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      // A standard error inherited non-blocking says EAGAIN when another
      // writer took the room the poll saw: the next poll waits for more.
      break;
    }
  }
  writing_message = 0;
}

// Made when the process is prepared: nothing is to be allocated once memory
// has run out.
std::string_view out_of_memory_line;

// Reached only when memory runs out (the program throws nothing else), even
// for the exception itself: a message a plain write can give, and status 1.
[[noreturn]] void end_out_of_memory() {
  if (stop_requested()) end_by_stop_signal();
  write_message(out_of_memory_line);
  if (stop_requested()) end_by_stop_signal();
  _exit(1);
}

}  // namespace

bool prepare_process(const char* out_of_memory) {
  // Not on the heap, which may already be out of reach.
  static char line[256];
  const std::size_t length = std::min(std::strlen(out_of_memory), sizeof line - 1);
  std::memcpy(line, out_of_memory, length);
  line[length] = '\n';
  out_of_memory_line = {line, length + 1};
  std::set_terminate(end_out_of_memory);
  if (!open_standard_streams()) return false;
  // A write past the file size limit then fails with EFBIG, or lands short,
  // and is taken back and reported as any failed write, instead of ending us
  // mid-line.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0) return false;
  if (!catch_stop_signals()) return false;
  // A mask inherited across exec is the parent's accident (a thread, a
  // language runtime), and would keep every stop from reaching us. The
  // system call itself: the C library's leaves out its two signals.
  return ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &caught, nullptr, sizeof(KernelSignals)) == 0;
}

bool stop_requested() { return stop_signal != 0; }

void end_by_stop_signal() {
  const int signal = stop_signal;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  if (::sigaction(signal, &dfl, nullptr) != 0) {
    // One of the C library's two: all zero is the default in any layout.
    const KernelAction to_default{};
    kernel_sigaction(signal, &to_default, nullptr);
  }
  // The system call itself: the C library's sigprocmask leaves out its two
  // signals.
  KernelSignals only;
  only.add(signal);
  ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, sizeof only);
  ::kill(::getpid(), signal);
  _exit(128 + signal);
}

void write_diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_message(text);
}

std::chrono::milliseconds ProcessClock::now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

bool ProcessClock::pause() {
  std::this_thread::sleep_for(kPause);
  return !stop_requested();
}

}  // namespace figures
