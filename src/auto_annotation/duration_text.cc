/*
 * Splits a microsecond count into days, a time of day and a fraction with two floor divisions, so
 * that only the day count can be negative, then prints the parts.
 */
#include "auto_annotation/duration_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace tessaro_protocol {

std::string DurationText(std::chrono::microseconds duration) {
  constexpr int64_t kMicrosPerSecond = 1'000'000;
  constexpr int64_t kSecondsPerDay = 86'400;
  const int64_t total = duration.count();
  // Floor division keeps the time of day non-negative for negative spans.
  int64_t seconds = total / kMicrosPerSecond;
  int64_t micros = total % kMicrosPerSecond;
  // C++ division truncates toward zero: -1 microsecond first gives 0 and -1, which become -1
  // second and 999999, printed as "-1 day, 23:59:59.999999".
  if (micros < 0) {
    micros += kMicrosPerSecond;
    --seconds;
  }
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  std::string text;
  if (days != 0) {
    text = fmt::format("{} day{}, ", days, (days == 1 || days == -1) ? "" : "s");
  }
  text += fmt::format("{}:{:02}:{:02}", rest / 3600, rest / 60 % 60, rest % 60);
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text;
}

}  // namespace tessaro_protocol
