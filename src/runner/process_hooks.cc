#include "runner/process_hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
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

// Shared by the registering threads, the signal reader, the SIGTERM stopper
// and the exit hook; each registry has its own mutex, and none is held while
// a runner's stop() or an interrupt handler runs.
struct Hooks {
  // The stop targets by registration id (so in registration order), each
  // with the number of its stop() calls under way.
  struct Target {
    StopTarget* target;
    int stops_under_way = 0;
    bool leaving = false;  // unregistering: no stop() starts any more
  };
  Mutex mu;
  std::condition_variable stop_ended_cv;  // a stop() of a target returned
  uint64_t next_target_id TESSARO_GUARDED_BY(mu) = 0;
  std::map<uint64_t, Target> targets TESSARO_GUARDED_BY(mu);
  int pipe_fds[2] = {-1, -1};

  // SIGTERM's stop runs on a thread of its own, so that the signal reader
  // stays free for an interrupt while a graceful stop takes its time.
  Mutex stop_request_mu;
  std::condition_variable stop_requested_cv;
  bool stop_requested TESSARO_GUARDED_BY(stop_request_mu) = false;

  // The live interrupt scopes' handlers, by scope id (so in the order the
  // scopes were made), and the SIGINT disposition the first one replaced.
  Mutex interrupt_mu;
  uint64_t next_scope_id TESSARO_GUARDED_BY(interrupt_mu) = 0;
  std::map<uint64_t, std::function<void()>> on_interrupt TESSARO_GUARDED_BY(interrupt_mu);
  struct sigaction previous_sigint TESSARO_GUARDED_BY(interrupt_mu) {};
  // Held while handlers run, so that a scope cannot end (and free what its
  // handler uses) under them.
  Mutex interrupt_run_mu;
};

Hooks& ProcessHooks() {
  static Hooks* h = new Hooks();  // never destroyed: the exit hook uses it
  return *h;
}

// Calls stop() of the target `id` unless it has left meanwhile; the target
// cannot leave while its stop() runs.
void StopOne(uint64_t id) {
  Hooks& h = ProcessHooks();
  StopTarget* target = nullptr;
  {
    MutexLock lock(&h.mu);
    auto it = h.targets.find(id);
    if (it == h.targets.end() || it->second.leaving) return;
    ++it->second.stops_under_way;
    target = it->second.target;
  }
  struct StopEnded {
    Hooks& h;
    uint64_t id;
    ~StopEnded() {
      MutexLock lock(&h.mu);
      --h.targets.at(id).stops_under_way;
      h.stop_ended_cv.notify_all();
    }
  } stop_ended{h, id};
  // This runs on the signal thread or at exit, where an escaping error
  // would end the process without the other runners stopped.
  try {
    target->stop();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: it must unwind
  } catch (...) {
    tessaro_protocol::logging::GetLogger().error("Stopping a runner failed: " +
                                                 ExceptionText(std::current_exception()));
  }
}

void StopAll() {
  Hooks& h = ProcessHooks();
  std::vector<uint64_t> ids;
  {
    MutexLock lock(&h.mu);
    for (const auto& [id, target] : h.targets) ids.push_back(id);
  }
  for (uint64_t id : ids) StopOne(id);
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
  std::vector<std::function<void()>> handlers;
  {
    MutexLock lock(&h.interrupt_mu);
    for (const auto& [id, handler] : h.on_interrupt) handlers.push_back(handler);
  }
  if (handlers.empty()) {
    // The last scope ended after the signal came and restored the
    // disposition it had replaced: the interrupt is its owner's.
    raise(SIGINT);
    return;
  }
  for (const std::function<void()>& handler : handlers) {
    try {
      handler();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The process ends below in any case; the other runners still stop.
      tessaro_protocol::logging::GetLogger().error("Interrupting a runner failed: " +
                                                   ExceptionText(std::current_exception()));
    }
  }
  std::fflush(stderr);
  _exit(130);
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
  id_ = h.next_scope_id++;
  h.on_interrupt.emplace(id_, std::move(on_interrupt));
  if (h.on_interrupt.size() == 1) {
    struct sigaction action {};
    action.sa_handler = OnSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &h.previous_sigint);
  }
}

InterruptHandlerScope::~InterruptHandlerScope() {
  Hooks& h = ProcessHooks();
  {
    MutexLock lock(&h.interrupt_mu);
    h.on_interrupt.erase(id_);
    if (h.on_interrupt.empty()) sigaction(SIGINT, &h.previous_sigint, nullptr);
  }
  MutexLock wait_for_running_handlers(&h.interrupt_run_mu);
}

void RegisterStopTarget(StopTarget* target) {
  EnsureInstalled();
  Hooks& h = ProcessHooks();
  MutexLock lock(&h.mu);
  h.targets.emplace(h.next_target_id++, Hooks::Target{.target = target});
}

void UnregisterStopTarget(StopTarget* target) {
  Hooks& h = ProcessHooks();
  MutexLock lock(&h.mu);
  auto it = std::find_if(h.targets.begin(), h.targets.end(),
                         [&](const auto& entry) { return entry.second.target == target; });
  if (it == h.targets.end()) return;
  it->second.leaving = true;
  // Only a stop() of this target is waited for; the stops of the others
  // run without the lock.
  h.stop_ended_cv.wait(lock.native(),
                       [&]() TESSARO_REQUIRES(h.mu) { return it->second.stops_under_way == 0; });
  h.targets.erase(it);
}

}  // namespace tessaro_protocol::internal
