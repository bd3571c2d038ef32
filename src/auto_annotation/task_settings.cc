/*
 * Fills a TaskModuleSettings from environment variables: a field starts at its default and is
 * replaced only when its variable is set. The number readers check that a value fits the target
 * type before converting it, and ReadArgs() hands argument lists to SplitShellWords(). A bad value
 * surfaces as a ValueError, so one wrong variable fails the whole read instead of falling back to
 * the default. TaskSettings() keeps the first successful read for later callers.
 */
#include "auto_annotation/task_settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "common/env.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

[[noreturn]] void ThrowOutOfRange(std::string_view name, const std::string& text) {
  throw ValueError(std::string(name) + " is out of range, got '" + text + "'");
}

int ReadInt(const char* name, int default_value) {
  const std::optional<std::string> text = GetEnv(name);
  if (!text) return default_value;
  const int64_t value = ParseDecimalInt(name, *text);
  // Compared as 64-bit before the cast: with a 32-bit int, "3000000000" parses but would change
  // value when narrowed.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    ThrowOutOfRange(name, *text);
  }
  return static_cast<int>(value);
}

Duration ReadWholeSeconds(const char* name, Duration default_value) {
  const std::optional<std::string> text = GetEnv(name);
  if (!text) return default_value;
  const int64_t value = ParseDecimalInt(name, *text);
  // The largest Duration truncated to whole seconds, so that the conversion in the return
  // statement cannot overflow for a value within these bounds.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (value < -kMaxSeconds || value > kMaxSeconds) ThrowOutOfRange(name, *text);
  return std::chrono::seconds(value);
}

// A decimal number of seconds ("1", "0.25", "-2", "1e-3", surrounding white
// space allowed) rounded half-to-even to whole microseconds, the resolution
// of the durations of the task.
Duration ReadDecimalSeconds(const char* name, Duration default_value) {
  const std::optional<std::string> text = GetEnv(name);
  if (!text) return default_value;
  auto malformed = [&]() -> Duration {
    throw ValueError(std::string(name) + " must be a decimal number of seconds, got '" + *text +
                     "'");
  };
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // from_chars takes a minus sign but not a plus sign.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // A lone "+" has nothing left by now. The second sign is tested because "+-5" would otherwise be
  // read as -5 once its plus is gone.
  if (s.empty() || (plus && (s.front() == '+' || s.front() == '-'))) return malformed();
  double seconds = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), seconds, std::chars_format::general);
  // Tested before the error code: "5s" stops at the s and is malformed, and an out-of-range result
  // is handled below only when the whole text is a number.
  if (end != s.data() + s.size()) return malformed();
  if (ec == std::errc::result_out_of_range) {
    // Well-formed but beyond a double: infinity (caught below) or zero.
    seconds = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return malformed();
  }
  // from_chars also reads "nan" and "inf"; the first is refused here, the second by the range
  // check.
  if (std::isnan(seconds)) return malformed();
  // Well inside what Duration holds (about 292 years), and still exact
  // enough in a double to convert without overflow.
  constexpr double kMaxMicros = 9.2e15;
  // nearbyint follows the current rounding mode, half-to-even by default. "0.25" becomes 250000,
  // while "0.0000004" is 0.4 microseconds and becomes zero.
  const double micros = std::nearbyint(seconds * 1e6);
  if (!(std::fabs(micros) < kMaxMicros)) ThrowOutOfRange(name, *text);
  return std::chrono::microseconds(static_cast<int64_t>(micros));
}

std::vector<std::string> ReadArgs(const char* name, std::vector<std::string> default_value) {
  const std::optional<std::string> text = GetEnv(name);
  if (!text) return default_value;
  try {
    return SplitShellWords(*text);
  } catch (const ValueError& e) {
    throw ValueError(std::string(name) + " must be a list of arguments in shell syntax (" +
                     e.message() + "), got '" + *text + "'");
  }
}

// A carriage return is not a blank, so it stays part of a word.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The characters a backslash escapes inside double quotes.
bool IsEscapableInDoubleQuotes(char c) {
  // Before any other character the backslash itself is kept, so "\d" within double quotes stays
  // two characters.
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

TaskModuleSettings ReadTaskSettings() {
  TaskModuleSettings s;
  s.annotations_upload_batch_size =
      ReadInt("TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", s.annotations_upload_batch_size);
  s.annotations_upload_batch_interval =
      ReadDecimalSeconds("TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
                         s.annotations_upload_batch_interval);
  s.annotations_upload_queue_size =
      ReadInt("TESSARO_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", s.annotations_upload_queue_size);
  s.frame_delay_sync_interval = ReadDecimalSeconds("TESSARO_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS",
                                                   s.frame_delay_sync_interval);
  s.frame_delay_skip =
      ReadWholeSeconds("TESSARO_TASK_FRAME_DELAY_SKIP_SECONDS", s.frame_delay_skip);
  s.frame_delay_stop =
      ReadWholeSeconds("TESSARO_TASK_FRAME_DELAY_STOP_SECONDS", s.frame_delay_stop);
  s.frame_drop_chance_update_interval =
      ReadDecimalSeconds("TESSARO_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS",
                         s.frame_drop_chance_update_interval);
  s.metrics_upload_interval =
      ReadDecimalSeconds("TESSARO_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", s.metrics_upload_interval);
  s.ffmpeg_global_args = ReadArgs("TESSARO_FFMPEG_GLOBAL_ARGS", std::move(s.ffmpeg_global_args));
  s.ffmpeg_input_args = ReadArgs("TESSARO_FFMPEG_INPUT_ARGS", std::move(s.ffmpeg_input_args));
  s.ffmpeg_output_args = ReadArgs("TESSARO_FFMPEG_OUTPUT_ARGS", std::move(s.ffmpeg_output_args));
  return s;
}

const TaskModuleSettings& TaskSettings() {
  // Concurrent first callers wait for this one initialization; changes to the environment after it
  // succeeds go unnoticed.
  static const TaskModuleSettings kSettings = ReadTaskSettings();
  return kSettings;
}

// Each pass consumes one blank, one escape, one quoted run or one plain character, and a word is
// emitted only at a blank or at the end. For a"b c"'d' "" the first three pieces collect into the
// word "ab cd", which the blank emits; the empty quotes then start a word that the end emits as
// empty.
std::vector<std::string> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Whether a word has begun: a lone "" is a word, though an empty one.
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 == text.size()) throw ValueError("No escaped character");
      // Backslash-newline joins lines and leaves nothing behind.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        // Set only here, so a line join on its own does not start an empty word.
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw ValueError("No closing quotation");
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (true) {
        if (i == text.size()) throw ValueError("No closing quotation");
        const char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        // A backslash as the very last character fails the bounds test and is kept as text; the
        // next pass then reports the missing quote.
        if (d == '\\' && i + 1 < text.size() && IsEscapableInDoubleQuotes(text[i + 1])) {
          if (text[i + 1] != '\n') word += text[i + 1];
          i += 2;
        } else {
          word += d;
          ++i;
        }
      }
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace tessaro_protocol
