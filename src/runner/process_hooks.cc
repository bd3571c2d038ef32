#include "runner/process_hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/thread_pool.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {
namespace {

constexpr char kTermByte = 1;
constexpr char kIntByte = 2;

struct Hooks {
  Mutex mu;
  std::vector<StopTarget*> targets TESSARO_GUARDED_BY(mu);
  int pipe_fds[2] = {-1, -1};

  // SIGTERM's stop runs on a thread of its own, so that the signal reader
  // stays free for an interrupt while a graceful stop takes its time.
  Mutex stop_request_mu;
  std::condition_variable stop_requested_cv;
  bool stop_requested TESSARO_GUARDED_BY(stop_request_mu) = false;

  Mutex interrupt_mu;
  std::function<void()> on_interrupt TESSARO_GUARDED_BY(interrupt_mu);
  // Held while a handler runs, so that its scope cannot end (and free what
  // the handler uses) under it.
  Mutex interrupt_run_mu;
  struct sigaction previous_sigint TESSARO_GUARDED_BY(interrupt_mu) {};
};

Hooks& ProcessHooks() {
  static Hooks* h = new Hooks();  // never destroyed: the exit hook uses it
  return *h;
}

void StopAll() {
  Hooks& h = ProcessHooks();
  MutexLock lock(&h.mu);
  // A copy: stop() of one runner must not see the list change under it.
  std::vector<StopTarget*> targets = h.targets;
  for (StopTarget* target : targets) {
    // This runs on the signal thread or at exit, where an escaping error
    // would end the process without the other runners stopped.
    try {
      target->stop();
    } catch (...) {
      tessaro_protocol::logging::GetLogger().error("Stopping a runner failed: " +
                                                   ExceptionText(std::current_exception()));
    }
  }
}

void WriteByte(char byte) {
  int saved = errno;
  ssize_t ignored = write(ProcessHooks().pipe_fds[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void OnSigterm(int) { WriteByte(kTermByte); }
void OnSigint(int) { WriteByte(kIntByte); }

void Interrupt() {
  Hooks& h = ProcessHooks();
  MutexLock running(&h.interrupt_run_mu);
  std::function<void()> handler;
  {
    MutexLock lock(&h.interrupt_mu);
    handler = h.on_interrupt;
  }
  if (handler) {
    handler();
  } else {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
}

// Stops the runners for each SIGTERM; several that arrive during one stop
// make one more.
void StopLoop() {
  SetCurrentThreadName("sigterm-stop");
  Hooks& h = ProcessHooks();
  while (true) {
    {
      MutexLock lock(&h.stop_request_mu);
      h.stop_requested_cv.wait(
          lock.native(), [&]() TESSARO_REQUIRES(h.stop_request_mu) { return h.stop_requested; });
      h.stop_requested = false;
    }
    StopAll();
  }
}

void RequestStop() {
  Hooks& h = ProcessHooks();
  MutexLock lock(&h.stop_request_mu);
  h.stop_requested = true;
  h.stop_requested_cv.notify_one();
}

void SignalLoop(int read_fd) {
  SetCurrentThreadName("signal-reader");
  char byte;
  while (true) {
    ssize_t n = read(read_fd, &byte, 1);
    if (n == 1) {
      if (byte == kIntByte) {
        Interrupt();
      } else {
        RequestStop();
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void InstallOnce() {
  Hooks& h = ProcessHooks();
  if (pipe2(h.pipe_fds, O_CLOEXEC) != 0) return;
  // Both live as long as the process.
  std::thread(SignalLoop, h.pipe_fds[0]).detach();
  std::thread(StopLoop).detach();

  struct sigaction action {};
  action.sa_handler = OnSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);

  std::atexit(StopAll);
}

void EnsureInstalled() {
  static std::once_flag once;
  std::call_once(once, InstallOnce);
}

}  // namespace

InterruptHandlerScope::InterruptHandlerScope(std::function<void()> on_interrupt) {
  EnsureInstalled();
  Hooks& h = ProcessHooks();
  MutexLock lock(&h.interrupt_mu);
  h.on_interrupt = std::move(on_interrupt);
  struct sigaction action {};
  action.sa_handler = OnSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &h.previous_sigint);
}

InterruptHandlerScope::~InterruptHandlerScope() {
  Hooks& h = ProcessHooks();
  {
    MutexLock lock(&h.interrupt_mu);
    sigaction(SIGINT, &h.previous_sigint, nullptr);
    h.on_interrupt = nullptr;
  }
  MutexLock wait_for_running_handler(&h.interrupt_run_mu);
}

void RegisterStopTarget(StopTarget* target) {
  EnsureInstalled();
  Hooks& h = ProcessHooks();
  MutexLock lock(&h.mu);
  h.targets.push_back(target);
}

void UnregisterStopTarget(StopTarget* target) {
  Hooks& h = ProcessHooks();
  MutexLock lock(&h.mu);
  std::erase(h.targets, target);
}

}  // namespace tessaro_protocol::internal
