// The one real-time wait of the tests. Tests wait on conditions; the
// timeout is only a safety net that turns a hang into a failure.
#ifndef TESSARO_TESTS_SUPPORT_WAIT_H_
#define TESSARO_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>
#include <thread>

namespace tessaro_protocol::testing {

// Polls `condition` until it holds (true) or `timeout` of real time passes
// (false). The poll is short so that waiting adds little to a test.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_WAIT_H_
