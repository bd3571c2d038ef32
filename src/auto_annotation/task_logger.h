// Logging on behalf of one auto-annotation task.
//
// TaskLogger puts "[<first six characters of the task id>] " in front of every
// line, and for lines about a frame also the frame's time as a duration
// text: "[a1b2c3 0:01:23.500000] ...". It is an SDK logger itself, so code
// that takes a tessaro_protocol::logging::Logger (an SDK client, for one) logs
// through it with the prefix; level checks are answered by the wrapped
// logger.
//
//   TaskLogger log(tessaro_protocol::logging::GetLogger(), task_id);
//   log.info("Livestream video detected");
//   log.warning(FrameTime{t}, "skipped %d packets", n);
//
// Thread-safety: TaskLogger holds no mutable state and may be used from any
// thread; the wrapped logger must outlive it.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_TASK_LOGGER_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_TASK_LOGGER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/printf.h>

#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {

// The frame time a log line is about; an empty one adds nothing.
struct FrameTime {
  std::optional<std::chrono::microseconds> value;
};

// The frame time of a line about a frame whose time may be unknown, in the
// whole microseconds that the line shows.
inline FrameTime FrameTimeOf(std::optional<std::chrono::nanoseconds> time) {
  if (!time) return FrameTime{};
  return FrameTime{std::chrono::floor<std::chrono::microseconds>(*time)};
}

class TaskLogger : public tessaro_protocol::logging::Logger {
 public:
  using Level = tessaro_protocol::logging::Level;

  // `wrapped` is not owned.
  TaskLogger(tessaro_protocol::logging::Logger& wrapped, std::string task_id);

  const std::string& task_id() const { return task_id_; }

  // "[" + prefix + "] " + `msg`, the prefix being the first six characters
  // of the task id followed, when `frame_time` holds a value, by a space and
  // its duration text.
  std::string process(std::string_view msg,
                      std::optional<std::chrono::microseconds> frame_time = std::nullopt) const;

  // Forwards to the wrapped logger with the prefix added.
  void Log(Level level, const std::string& message) override;
  bool IsEnabledFor(Level level) const override;

  // The printf-style calls of the SDK logger, plus variants that name the
  // frame a line is about.
  using tessaro_protocol::logging::Logger::debug;
  using tessaro_protocol::logging::Logger::error;
  using tessaro_protocol::logging::Logger::info;
  using tessaro_protocol::logging::Logger::warning;
  template <typename... Args>
  void debug(FrameTime frame_time, std::string_view format, const Args&... args) {
    LogAt(Level::kDebug, frame_time, format, args...);
  }
  template <typename... Args>
  void info(FrameTime frame_time, std::string_view format, const Args&... args) {
    LogAt(Level::kInfo, frame_time, format, args...);
  }
  template <typename... Args>
  void warning(FrameTime frame_time, std::string_view format, const Args&... args) {
    LogAt(Level::kWarning, frame_time, format, args...);
  }
  template <typename... Args>
  void error(FrameTime frame_time, std::string_view format, const Args&... args) {
    LogAt(Level::kError, frame_time, format, args...);
  }

 private:
  template <typename... Args>
  void LogAt(Level level, FrameTime frame_time, std::string_view format, const Args&... args) {
    if (!IsEnabledFor(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      wrapped_.Log(level, process(format, frame_time.value));
    } else {
      wrapped_.Log(level, process(fmt::sprintf(format, args...), frame_time.value));
    }
  }

  tessaro_protocol::logging::Logger& wrapped_;
  const std::string task_id_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_TASK_LOGGER_H_
