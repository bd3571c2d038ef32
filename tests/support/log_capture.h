// Captures the lines written by every SDK logger, for assertions in tests.
//
// While a LogCapture exists, the shared logger (tessaro_protocol::logging::GetLogger())
// writes debug lines too; its previous level is restored on destruction.
// Captures should not overlap in time: each one restores the level it saw.
//
// Thread-safety: lines may be written from any thread; every method may be
// called from any thread. The captured lines live in a shared state whose
// own mutex guards them.
#ifndef TESSARO_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESSARO_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line captured so far, oldest first.
  std::vector<tessaro_protocol::logging::LogRecord> records() const;

  // Whether some captured message contains `substring`.
  bool Contains(std::string_view substring) const;
  // Whether some captured message written at `level` contains `substring`.
  bool Contains(tessaro_protocol::logging::Level level, std::string_view substring) const;
  // Number of captured messages that contain `substring`.
  int Count(std::string_view substring) const;

  // Blocks until a message containing `substring` has been captured (true)
  // or `timeout` passes (false).
  bool WaitFor(std::string_view substring,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct State;
  // Shared with the registered observer, which a logging thread may still
  // be running when this object is destroyed.
  std::shared_ptr<State> state_;
  int observer_id_;
  tessaro_protocol::logging::Level saved_level_;
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_LOG_CAPTURE_H_
