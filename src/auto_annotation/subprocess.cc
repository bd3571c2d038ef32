#include "auto_annotation/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tessaro_protocol/common/errors.h"

extern char** environ;

namespace tessaro_protocol {
namespace {

bool IsShellSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

[[noreturn]] void ThrowErrno(const char* what, int err) {
  throw RuntimeError(fmt::format("{} failed: {}", what, std::strerror(err)));
}

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int* out() { return &fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Owns a started child: unless Reap() already collected it, the destructor
// kills its process group and waits for it, so that no error path leaves a
// zombie or a stray process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    Reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void KillGroup() { ::kill(-pid_, SIGKILL); }

  // Waits for the exit without a limit; returns the returncode.
  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return ReturnCodeFromWaitStatus(status);
  }

  // Returns true and sets `returncode` when the child has exited.
  bool TryReap(int* returncode) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    reaped_ = true;
    *returncode = ReturnCodeFromWaitStatus(status);
    return true;
  }

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

using SteadyClock = std::chrono::steady_clock;

int MillisUntil(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  // Round up so a poll never returns just before the deadline and spins.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
}

// Reads whatever is available on the open pipes until both reach end of
// file (true) or `deadline` passes (false).
bool ReadUntil(Fd* out_fd, Fd* err_fd, std::string* out, std::string* err,
               SteadyClock::time_point deadline) {
  char buffer[65536];
  while (out_fd->get() >= 0 || err_fd->get() >= 0) {
    pollfd fds[2];
    Fd* owners[2];
    std::string* sinks[2];
    int n = 0;
    if (out_fd->get() >= 0) {
      fds[n] = {out_fd->get(), POLLIN, 0};
      owners[n] = out_fd;
      sinks[n++] = out;
    }
    if (err_fd->get() >= 0) {
      fds[n] = {err_fd->get(), POLLIN, 0};
      owners[n] = err_fd;
      sinks[n++] = err;
    }
    const int timeout_ms = MillisUntil(deadline);
    if (timeout_ms == 0) return false;
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("poll", errno);
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->Close();
      }
    }
  }
  return true;
}

}  // namespace

std::string ShellQuote(std::string_view arg) {
  bool safe = !arg.empty();
  for (char c : arg) safe = safe && IsShellSafe(c);
  if (safe) return std::string(arg);
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string FormatCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += ShellQuote(argv[i]);
  }
  return line;
}

pid_t SpawnChild(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw RuntimeError("SpawnChild needs a program to run");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the target; the originals close on exec.
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
  }
  if (options.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
  }
  // Nothing else of this process reaches the child, also descriptors that
  // some library opened without close-on-exec: a child that outlives the
  // runner would otherwise hold its sockets (and ports) open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  short flags = 0;
  if (options.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The child should see default signal handling, whatever the host set.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  flags |= POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  flags |= POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw RuntimeError(fmt::format("[Errno {}] {}: '{}'", rc, std::strerror(rc), argv[0]));
  }
  return pid;
}

int ReturnCodeFromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

CapturedOutput RunAndCapture(const std::vector<std::string>& argv,
                             std::chrono::milliseconds time_limit,
                             const std::function<void()>& on_time_limit,
                             std::chrono::milliseconds drain_limit) {
  if (argv.empty()) throw RuntimeError("RunAndCapture needs a program to run");

  Fd out_read, out_write, err_read, err_write;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) ThrowErrno("pipe2", errno);
    *out_read.out() = p[0];
    *out_write.out() = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) ThrowErrno("pipe2", errno);
    *err_read.out() = p[0];
    *err_write.out() = p[1];
  }

  SpawnOptions options;
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  // A group of its own lets the kill at the time limit reach whatever the
  // program started.
  options.new_process_group = true;
  Child child(SpawnChild(argv, options));
  // Only the child may hold the write ends, or end of file never comes.
  out_write.Close();
  err_write.Close();

  CapturedOutput result;
  const auto deadline = SteadyClock::now() + time_limit;
  bool finished =
      ReadUntil(&out_read, &err_read, &result.stdout_bytes, &result.stderr_bytes, deadline);
  if (finished) {
    // The pipes closed; the program normally exits right after. Wait for
    // that within the same limit, polling since there is nothing to block on.
    while (!child.TryReap(&result.returncode)) {
      if (SteadyClock::now() >= deadline) {
        finished = false;
        break;
      }
      ::poll(nullptr, 0, 5);
    }
    if (finished) return result;
  }
  if (on_time_limit) on_time_limit();
  child.KillGroup();
  ReadUntil(&out_read, &err_read, &result.stdout_bytes, &result.stderr_bytes,
            SteadyClock::now() + drain_limit);
  out_read.Close();
  err_read.Close();
  result.returncode = child.Reap();
  return result;
}

}  // namespace tessaro_protocol
