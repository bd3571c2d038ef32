/*
 * Turns environment text into typed settings and doubles into message text. The parser trims and
 * checks the sign by hand before std::from_chars does the conversion, so malformed and oversized
 * numbers can be told apart in the ValueError.
 */
#include "common/env.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {

bool IsTrueSetting(std::string_view value) {
  std::string lower(value);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "true" || lower == "1" || lower == "yes";
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // A variable set to nothing yields an empty string, which callers can tell from nullopt.
  return std::string(value);
}

int64_t ParseDecimalInt(std::string_view name, const std::string& text) {
  auto fail = [&]() -> int64_t {
    throw ValueError(std::string(name) + " must be a decimal integer, got '" + text + "'");
  };
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  bool plus = begin < end && text[begin] == '+';
  if (plus) ++begin;
  // std::from_chars accepts '-' but not '+', hence the skip above. Without the second test "+-5"
  // would parse as -5.
  if (begin == end || (plus && text[begin] == '-')) return fail();
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, value);
  // The pointer test demands that the digits reach the end, so an oversized number followed by
  // letters is reported as malformed instead.
  if (ec == std::errc::result_out_of_range && ptr == text.data() + end) {
    // A well-formed number too large for any setting: say so rather than
    // call it malformed, so the operator looks at the value, not the syntax.
    throw ValueError(std::string(name) + " is out of range, got '" + text + "'");
  }
  if (ec != std::errc() || ptr != text.data() + end) return fail();
  return value;
}

std::string FloatText(double value) {
  std::string text = fmt::format("{}", value);
  // "1903" has none of these characters and becomes "1903.0"; "0.5", "1e+20", "inf" and "nan" each
  // contain one and stay unchanged.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace tessaro_protocol
