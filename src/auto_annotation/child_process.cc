#include "auto_annotation/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "auto_annotation/subprocess.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single sleep of Wait() where there is no pidfd to wait on: short
// enough that an exit is noticed soon, long enough not to spin.
constexpr milliseconds kLongestPollSlice{20};

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks extern "C", so its
// wrappers do not link from C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

// `span` in whole milliseconds, rounded up so that a poll() never ends just
// before a deadline and spins; at most a minute, since the caller loops.
int PollMillis(SteadyClock::duration span) {
  const auto ms = std::chrono::ceil<milliseconds>(span);
  return static_cast<int>(std::clamp<int64_t>(ms.count(), 0, 60'000));
}

// What a child's standard output pipe should hold: the default limit for
// unprivileged processes (/proc/sys/fs/pipe-max-size).
constexpr int kPipeSize = 1 << 20;

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw RuntimeError("ChildProcess needs a program to run");
  int pipe_fds[2];
  // Close-on-exec: a child that another thread starts meanwhile must not
  // get a write end, or this reader would never see end of stream.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw RuntimeError(fmt::format("pipe2 failed: {}", std::strerror(errno)));
  }
  // A frame of 720p MJPEG is larger than a pipe's default 64 KiB, so the
  // writer would wait for every frame to be read before it could go on
  // decoding the next. A larger pipe lets it run ahead of the reader's
  // pauses. Best effort: the system's limit may be lower.
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, kPipeSize);
  SpawnOptions options;
  options.stdout_fd = pipe_fds[1];
  try {
    pid_ = SpawnChild(argv, options);
  } catch (...) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw;
  }
  ::close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  // No race: the child is not reaped yet, so the pid is still its own.
  // Failure (ENOSYS on old kernels) leaves Wait() to poll waitpid().
  pidfd_ = PidfdOpen(pid_);
}

ChildProcess::~ChildProcess() {
  {
    MutexLock lock(&mu_);
    TryReapLocked(/*block=*/false);
    if (!returncode_) {
      SignalLocked(SIGKILL);
      TryReapLocked(/*block=*/true);
    }
  }
  ::close(stdout_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

size_t ChildProcess::Read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(stdout_fd_, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) {
      throw RuntimeError(
          fmt::format("reading the output of process {} failed: {}", pid_, std::strerror(errno)));
    }
  }
}

void ChildProcess::Terminate() {
  MutexLock lock(&mu_);
  SignalLocked(SIGTERM);
}

void ChildProcess::Kill() {
  MutexLock lock(&mu_);
  SignalLocked(SIGKILL);
}

std::optional<int> ChildProcess::Wait(milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  milliseconds slice{1};
  for (;;) {
    {
      MutexLock lock(&mu_);
      TryReapLocked(/*block=*/false);
      if (returncode_) return returncode_;
    }
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return std::nullopt;
    // Without the mutex: a Kill() from another thread must get through.
    // EINTR and a spurious wake-up just go round the loop again.
    if (pidfd_ >= 0) {
      pollfd exited = {pidfd_, POLLIN, 0};
      ::poll(&exited, 1, PollMillis(left));
    } else {
      ::poll(nullptr, 0, PollMillis(std::min<SteadyClock::duration>(slice, left)));
      slice = std::min(slice * 2, kLongestPollSlice);
    }
  }
}

int ChildProcess::Wait() {
  for (;;) {
    if (const auto code = Wait(std::chrono::hours(1))) return *code;
  }
}

std::optional<int> ChildProcess::Poll() {
  MutexLock lock(&mu_);
  TryReapLocked(/*block=*/false);
  return returncode_;
}

std::optional<int> ChildProcess::returncode() const {
  MutexLock lock(&mu_);
  return returncode_;
}

void ChildProcess::TryReapLocked(bool block) {
  if (returncode_) return;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    returncode_ = ReturnCodeFromWaitStatus(status);
  } else if (reaped < 0 && errno == ECHILD) {
    // Somebody else's waitpid(-1) took it: the status is lost, but the
    // child is gone, and waiting on would never end.
    returncode_ = 0;
  }
}

void ChildProcess::SignalLocked(int signal) {
  if (returncode_) return;
  // The pidfd names this very process even should its pid be reused after
  // somebody else reaped it; the pid alone is safe only while unreaped.
  if (pidfd_ >= 0) {
    PidfdSendSignal(pidfd_, signal);
  } else {
    ::kill(pid_, signal);
  }
}

}  // namespace tessaro_protocol
