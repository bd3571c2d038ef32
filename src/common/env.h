// Reading settings from the environment, and numbers written as operators
// read them in messages.
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_ENV_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_ENV_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_protocol {

// True for "true", "1" and "yes" in any letter case; false for anything
// else, the empty string included.
bool IsTrueSetting(std::string_view value);

// The value of an environment variable, nullopt when unset.
std::optional<std::string> GetEnv(const char* name);

// Parses a decimal integer (surrounding white space and a sign allowed).
// Throws ValueError naming `name` and the value otherwise, and for a number
// that does not fit in int64_t.
int64_t ParseDecimalInt(std::string_view name, const std::string& text);

// A real number as operators read it in messages: the shortest text that
// reads back as the same double, with ".0" for whole numbers (1903.0, 0.5).
std::string FloatText(double value);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_ENV_H_
