#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/text.hpp"

extern char** environ;

namespace agent::core {
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after the child has exited (or was killed): a background
// process of the child that keeps them open must not hold the caller forever.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
// Poll interval when the kernel offers no pidfd to wait for the child's exit.
constexpr int kExitPollMs = 20;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves fd to a number >= 3 so that the child's dup2 onto 0, 1, 2 never clobbers another of
// its pipe ends.
Result<UniqueFd> aboveStdio(int fd) {
  if (fd >= 3) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return failf(Errc::kIo, "duplicate descriptor: {}", errnoText(err));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failf(Errc::kIo, "create pipe: {}", errnoText(errno));
  auto r = aboveStdio(fds[0]);
  if (!r) {
    ::close(fds[1]);
    return fail(r.error());
  }
  auto w = aboveStdio(fds[1]);
  if (!w) return fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// An eventfd that the context's done-callback signals. Shared with the callback so that a
// callback still running on another thread never writes to a closed descriptor.
struct Wakeup {
  int fd = -1;
  Wakeup() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
  }
  void drain() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof(value));
  }
};

// Keeps SIGPIPE from killing the process while the child's stdin is written: the signal is
// blocked on this thread, and one raised by our own write is consumed afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

// What the child reports through the status pipe when it fails before or at exec.
struct ChildFailure {
  int stage;  // kStageChdir or kStageExec
  int err;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void childMain(const char* path, char* const* argv, char* const* envp, const char* cwd,
                            int in_fd, int out_fd, int err_fd, int status_fd, int max_fd) {
  ::setpgid(0, 0);
  // Handlers are reset by exec anyway; ignored signals (SIGPIPE!) would stay ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  ChildFailure failure{kStageExec, 0};
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    failure.err = errno;
  } else if (cwd != nullptr && ::chdir(cwd) != 0) {
    failure = {kStageChdir, errno};
  } else {
    // Descriptors inherited without close-on-exec (from other libraries) must not leak.
    if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    failure.err = errno;
  }
  [[maybe_unused]] const ssize_t n = ::write(status_fd, &failure, sizeof(failure));
  ::_exit(127);
}

Error startError(const ChildFailure& f, const std::string& path,
                 const std::optional<std::string>& cwd) {
  Errc code = Errc::kIo;
  if (f.err == ENOENT) code = Errc::kNotFound;
  if (f.err == EACCES || f.err == EPERM) code = Errc::kPermission;
  if (f.stage == kStageChdir) {
    return Error(code, fmt::format("chdir {}: {}", cwd.value_or(""), errnoText(f.err)));
  }
  return Error(code, fmt::format("fork/exec {}: {}", path, errnoText(f.err)));
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// One captured output stream.
struct Capture {
  UniqueFd fd;
  std::string* sink = nullptr;
  std::size_t limit = 0;

  // Reads what is available; returns false at end of stream or on a read error.
  bool readSome() {
    std::array<char, kReadChunk> buf;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        const std::size_t room = limit > sink->size() ? limit - sink->size() : 0;
        sink->append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  const std::string_view path =
      env_path != nullptr ? env_path
                          : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    // Relative entries (and the empty entry, meaning ".") would run a program chosen by
    // whoever controls the current directory: never used.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<ProcessResult> runProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return fail(Errc::kInvalidArgument, "exec: no command");
  if (ctx.done()) return fail(ctx.errOrCancelled());

  const auto program = lookPath(argv[0]);
  if (!program) {
    if (argv[0].find('/') != std::string::npos) {
      struct stat st {};
      const int err = ::stat(argv[0].c_str(), &st) != 0 ? errno : EACCES;
      return fail(startError({kStageExec, err}, argv[0], options.cwd));
    }
    return failf(Errc::kNotFound, "exec: {}: executable file not found in $PATH", quote(argv[0]));
  }

  // Everything the child needs is prepared before fork: the child may not allocate.
  std::vector<char*> child_argv;
  child_argv.reserve(argv.size() + 1);
  for (const auto& a : argv) child_argv.push_back(const_cast<char*>(a.c_str()));
  child_argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string key(entry.substr(0, entry.find('=')));
    if (!options.env.contains(key)) env_store.emplace_back(entry);
  }
  for (const auto& [key, value] : options.env) env_store.push_back(key + "=" + value);
  std::vector<char*> child_env;
  child_env.reserve(env_store.size() + 1);
  for (auto& e : env_store) child_env.push_back(e.data());
  child_env.push_back(nullptr);

  auto out_pipe = makePipe();
  if (!out_pipe) return fail(out_pipe.error().wrap("start " + argv[0]));
  Pipe err_pipe;
  if (!options.merge_stderr) {
    auto p = makePipe();
    if (!p) return fail(p.error().wrap("start " + argv[0]));
    err_pipe = std::move(*p);
  }
  Pipe in_pipe;
  if (!options.stdin_data.empty()) {
    auto p = makePipe();
    if (!p) return fail(p.error().wrap("start " + argv[0]));
    in_pipe = std::move(*p);
  } else {
    const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (raw < 0) return failf(Errc::kIo, "start {}: open /dev/null: {}", argv[0], errnoText(errno));
    auto null_fd = aboveStdio(raw);
    if (!null_fd) return fail(null_fd.error().wrap("start " + argv[0]));
    in_pipe.read = std::move(*null_fd);
  }
  auto status_pipe = makePipe();
  if (!status_pipe) return fail(status_pipe.error().wrap("start " + argv[0]));

  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 ? static_cast<int>(std::min<long>(open_max, 65536)) : 4096;
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  const int child_err_fd = options.merge_stderr ? out_pipe->write.get() : err_pipe.write.get();

  // Signals stay blocked across fork so that no handler runs in the child before exec.
  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = ::fork();
  if (pid == 0) {
    childMain(program->c_str(), child_argv.data(), child_env.data(), cwd, in_pipe.read.get(),
              out_pipe->write.get(), child_err_fd, status_pipe->write.get(), max_fd);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return failf(Errc::kIo, "start {}: fork: {}", argv[0], errnoText(fork_errno));
  // Also done by the child; whichever runs first wins, so a kill below always finds the group.
  ::setpgid(pid, pid);

  in_pipe.read.reset();
  out_pipe->write.reset();
  err_pipe.write.reset();
  status_pipe->write.reset();

  // The status pipe closes on a successful exec; otherwise it carries the child's errno.
  ChildFailure failure{};
  ssize_t got = 0;
  do {
    got = ::read(status_pipe->read.get(), &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  status_pipe->read.reset();
  if (got == static_cast<ssize_t>(sizeof(failure))) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(startError(failure, *program, options.cwd));
  }

  ProcessResult result;
  std::array<Capture, 2> captures;
  captures[0] = Capture{std::move(out_pipe->read), &result.stdout_text, options.max_output_bytes};
  captures[1] = Capture{std::move(err_pipe.read), &result.stderr_text, options.max_output_bytes};
  for (auto& c : captures) {
    if (c.fd.valid()) setNonBlocking(c.fd.get());
  }
  UniqueFd stdin_fd = std::move(in_pipe.write);
  std::size_t stdin_off = 0;
  std::optional<SigpipeGuard> sigpipe_guard;
  if (stdin_fd.valid()) {
    setNonBlocking(stdin_fd.get());
    sigpipe_guard.emplace();
  }

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto wakeup = std::make_shared<Wakeup>();
  Subscription ctx_sub;
  if (wakeup->fd >= 0) ctx_sub = ctx.onDone([wakeup] { wakeup->signal(); });

  const std::optional<Clock::time_point> deadline =
      options.timeout.count() > 0 ? std::optional(Clock::now() + options.timeout) : std::nullopt;
  bool exited = false;
  bool killed = false;
  bool killed_by_ctx = false;
  std::optional<Clock::time_point> drain_until;

  const auto killGroup = [&] {
    // The child is not reaped yet, so its pid (and group id) cannot have been reused.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  };

  for (;;) {
    if (!exited) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        exited = true;
        if (!drain_until) drain_until = Clock::now() + kDrainAfterExit;
      }
    }
    const bool streams_open = captures[0].fd.valid() || captures[1].fd.valid();
    const auto now = Clock::now();
    // After the exit, a cancelled context also ends the wait for the remaining output.
    if (exited && (!streams_open || now >= *drain_until || ctx.done())) break;
    if (!killed && !exited) {
      if (ctx.done()) {
        killGroup();
        killed_by_ctx = true;
      } else if (deadline && now >= *deadline) {
        killGroup();
        result.timed_out = true;
      }
    }

    std::array<pollfd, 5> fds{};
    std::size_t nfds = 0;
    const auto add = [&](int fd, short events) {
      fds[nfds] = pollfd{fd, events, 0};
      return nfds++;
    };
    constexpr std::size_t kNone = SIZE_MAX;
    std::size_t in_idx = kNone, out_idx = kNone, err_idx = kNone, wake_idx = kNone;
    if (stdin_fd.valid()) in_idx = add(stdin_fd.get(), POLLOUT);
    if (captures[0].fd.valid()) out_idx = add(captures[0].fd.get(), POLLIN);
    if (captures[1].fd.valid()) err_idx = add(captures[1].fd.get(), POLLIN);
    if (!killed && wakeup->fd >= 0) wake_idx = add(wakeup->fd, POLLIN);
    if (!exited && pidfd.valid()) add(pidfd.get(), POLLIN);  // readable once the child exits

    std::optional<Clock::time_point> wake_at = drain_until;
    if (!killed && !exited && deadline && (!wake_at || *deadline < *wake_at)) wake_at = deadline;
    int timeout_ms = -1;
    if (wake_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }
    if (!exited && !pidfd.valid() && (timeout_ms < 0 || timeout_ms > kExitPollMs)) {
      timeout_ms = kExitPollMs;
    }

    const int ready = ::poll(fds.data(), static_cast<nfds_t>(nfds), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot wait any more: make sure the child ends, then collect it below.
      if (!exited && !killed) killGroup();
      break;
    }
    if (in_idx != kNone && fds[in_idx].revents != 0) {
      const std::string& data = options.stdin_data;
      const ssize_t n = ::write(stdin_fd.get(), data.data() + stdin_off, data.size() - stdin_off);
      if (n > 0) stdin_off += static_cast<std::size_t>(n);
      const bool retry = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      // Done, or the child closed its stdin (EPIPE): either way stdin is finished.
      if (stdin_off == data.size() || (n < 0 && !retry)) stdin_fd.reset();
    }
    if (out_idx != kNone && fds[out_idx].revents != 0) captures[0].readSome();
    if (err_idx != kNone && fds[err_idx].revents != 0) captures[1].readSome();
    if (wake_idx != kNone && fds[wake_idx].revents != 0) wakeup->drain();
  }

  ctx_sub.reset();
  stdin_fd.reset();
  for (auto& c : captures) c.fd.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  sigpipe_guard.reset();
  if (killed_by_ctx) return fail(ctx.errOrCancelled());
  result.exit_code = exitCode(status);
  return result;
}

}  // namespace agent::core
