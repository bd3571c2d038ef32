/*
 * Reads both switches from the environment into one process-wide object, which the two accessors
 * share.
 */
#include "runner/settings.h"

namespace tessaro_protocol {
namespace {

RunnerModuleSettings ReadSettings() {
  RunnerModuleSettings s;
  s.extra_logs = IsTrueSetting(GetEnv("EXTRA_LOGS").value_or("false"));
  s.control_channel_enable =
      IsTrueSetting(GetEnv("TESSARO_CONTROL_CHANNEL_ENABLE").value_or("true"));
  return s;
}

}  // namespace

RunnerModuleSettings& MutableRunnerSettingsForTesting() {
  // Initialised once even if threads race here; later environment changes go unseen.
  static RunnerModuleSettings settings = ReadSettings();
  return settings;
}

const RunnerModuleSettings& RunnerSettings() { return MutableRunnerSettingsForTesting(); }

}  // namespace tessaro_protocol
