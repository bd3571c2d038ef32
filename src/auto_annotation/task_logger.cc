/*
 * Puts the task id prefix in front of a message and passes the line on to the wrapped logger,
 * which also answers the level check. Log() goes through process() without a frame time.
 */
#include "auto_annotation/task_logger.h"

#include <utility>

#include "auto_annotation/duration_text.h"

namespace tessaro_protocol {

TaskLogger::TaskLogger(tessaro_protocol::logging::Logger& wrapped, std::string task_id)
    : tessaro_protocol::logging::Logger(wrapped.name()),
      wrapped_(wrapped),
      task_id_(std::move(task_id)) {}

std::string TaskLogger::process(std::string_view msg,
                                std::optional<std::chrono::microseconds> frame_time) const {
  std::string line = "[";
  // Six characters, not bytes: never cut a multi-byte character in half.
  size_t end = 0;
  // A continuation byte has the form 10xxxxxx and stays with its lead byte: "aé34567" yields
  // "aé3456", seven bytes. A shorter id is used whole.
  for (int chars = 0; end < task_id_.size() && chars < 6; ++chars) {
    ++end;
    while (end < task_id_.size() && (static_cast<unsigned char>(task_id_[end]) & 0xC0) == 0x80) {
      ++end;
    }
  }
  line.append(task_id_, 0, end);
  if (frame_time) {
    line += ' ';
    line += DurationText(*frame_time);
  }
  line += "] ";
  line += msg;
  return line;
}

void TaskLogger::Log(Level level, const std::string& message) {
  wrapped_.Log(level, process(message));
}

bool TaskLogger::IsEnabledFor(Level level) const { return wrapped_.IsEnabledFor(level); }

}  // namespace tessaro_protocol
