// What the fuzz targets share.
#ifndef TESSARO_FUZZ_FUZZ_SUPPORT_H_
#define TESSARO_FUZZ_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessaro_protocol/common/logging.h"

namespace tessaro::fuzz {

// Formats every message, as an enabled logger does, and writes none: the
// formatting is part of what is fuzzed, the output would only slow it down.
class SilentLogger : public tessaro_protocol::logging::Logger {
 public:
  SilentLogger() : Logger("fuzz") {}
  void Log(tessaro_protocol::logging::Level, const std::string&) override {}
  bool IsEnabledFor(tessaro_protocol::logging::Level) const override { return true; }
};

// Stops the run with `what` when a property the target checks is broken.
inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace tessaro::fuzz

#endif  // TESSARO_FUZZ_FUZZ_SUPPORT_H_
