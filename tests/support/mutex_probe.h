// Whether a Mutex is held, as another thread sees it.
#ifndef TESSARO_TESTS_SUPPORT_MUTEX_PROBE_H_
#define TESSARO_TESTS_SUPPORT_MUTEX_PROBE_H_

#include <thread>

#include "common/mutex.h"

namespace tessaro_protocol::testing {

// Whether another thread can take `mu` at this moment. (A thread that holds
// a std::mutex must not try it again itself.)
inline bool FreeForOthers(Mutex& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.TryLock()) {
      taken = true;
      mu.Unlock();
    }
  }).join();
  return taken;
}

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_MUTEX_PROBE_H_
