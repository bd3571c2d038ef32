// Settings of the health server that tests change after the process has
// read them.
#ifndef TESSARO_PROTOCOL_INTERNAL_SERVICE_HEALTH_INTERNAL_H_
#define TESSARO_PROTOCOL_INTERNAL_SERVICE_HEALTH_INTERNAL_H_

#include <memory>

#include "common/clock.h"

namespace tessaro_protocol::internal {

// Switches the EXTRA_LOGS setting of the health server.
void SetHealthExtraLogs(bool on);

// The source of the Date header of every health server of the process;
// null: the system clock. Safe from any thread.
void SetHealthServerClock(std::shared_ptr<Clock> clock);

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_SERVICE_HEALTH_INTERNAL_H_
