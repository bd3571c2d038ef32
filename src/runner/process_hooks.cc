#include "process_hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tessaro_protocol/thread_pool.h"

namespace tessaro_protocol {
namespace {

struct Hooks {
  std::mutex mu;
  std::vector<StopTarget*> targets;  // guarded by mu
  int pipe_fds[2] = {-1, -1};
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: the exit hook uses it
  return *h;
}

void StopAll() {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  // A copy: stop() of one runner must not see the list change under it.
  std::vector<StopTarget*> targets = h.targets;
  for (StopTarget* target : targets) target->stop();
}

void OnSigterm(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(hooks().pipe_fds[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void SigtermLoop(int read_fd) {
  SetCurrentThreadName("sigterm-stop");
  char byte;
  while (true) {
    ssize_t n = read(read_fd, &byte, 1);
    if (n == 1) {
      StopAll();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void InstallOnce() {
  Hooks& h = hooks();
  if (pipe2(h.pipe_fds, O_CLOEXEC) != 0) return;
  std::thread(SigtermLoop, h.pipe_fds[0]).detach();  // lives as long as the process

  struct sigaction action {};
  action.sa_handler = OnSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);

  std::atexit(StopAll);
}

}  // namespace

void RegisterStopTarget(StopTarget* target) {
  static std::once_flag once;
  std::call_once(once, InstallOnce);
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.targets.push_back(target);
}

void UnregisterStopTarget(StopTarget* target) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  std::erase(h.targets, target);
}

}  // namespace tessaro_protocol
