// Settings of the runner module read from the environment, and the helpers
// that parse environment values.
#ifndef TESSARO_PROTOCOL_SETTINGS_H_
#define TESSARO_PROTOCOL_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro_protocol {

// Largest serialized size of one output (128 MiB).
inline constexpr int64_t MAX_RUNNER_RESPONSE_SIZE = 134217728;
// Text by which an error from a thread pool that was shut down is
// recognised.
inline constexpr const char* RUNTIME_EXECUTOR_SHUTDOWN_ERROR = "cannot schedule new futures after";
// Where operators are sent for errors that need the platform team.
inline constexpr const char* SUPPORT_EMAIL = "support@tessaro.ai";

struct RunnerModuleSettings {
  // Extra debug lines of the loop, receive path and dispatch.
  bool EXTRA_LOGS = false;
  // Whether start() opens the control connection.
  bool TESSARO_CONTROL_CHANNEL_ENABLE = true;
};

// Read once from EXTRA_LOGS and TESSARO_CONTROL_CHANNEL_ENABLE on first use.
const RunnerModuleSettings& RunnerSettings();
// Lets tests switch settings; not for production code.
RunnerModuleSettings& MutableRunnerSettingsForTesting();

// True for "true", "1" and "yes" in any letter case; false for anything
// else, the empty string included.
bool IsTrueSetting(std::string_view value);

// The value of an environment variable, nullopt when unset.
std::optional<std::string> GetEnv(const char* name);

// Parses a decimal integer (surrounding white space and a sign allowed).
// Throws ValueError naming `name` and the value otherwise.
int64_t ParseDecimalInt(std::string_view name, const std::string& text);

// A real number as operators read it in messages: the shortest text that
// reads back as the same double, with ".0" for whole numbers (1903.0, 0.5).
std::string FloatText(double value);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_SETTINGS_H_
