// Settings of the runner module read from the environment.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_SETTINGS_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_SETTINGS_H_

#include "common/env.h"

namespace tessaro_protocol {

struct RunnerModuleSettings {
  // Extra debug lines of the loop, receive path and dispatch.
  bool extra_logs = false;
  // Whether start() opens the control connection.
  bool control_channel_enable = true;
};

// Read once from EXTRA_LOGS and TESSARO_CONTROL_CHANNEL_ENABLE on first use.
const RunnerModuleSettings& RunnerSettings();
// Lets tests switch settings; not for production code.
RunnerModuleSettings& MutableRunnerSettingsForTesting();

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_SETTINGS_H_
