// What the fuzz targets share.
#ifndef TESSARO_FUZZ_FUZZ_SUPPORT_H_
#define TESSARO_FUZZ_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::fuzz {

// Formats every message, as an enabled logger does, and writes none: the
// formatting is part of what is fuzzed, the output would only slow it down.
class SilentLogger : public tessaro_protocol::logging::Logger {
 public:
  SilentLogger() : Logger("fuzz") {}
  void Log(tessaro_protocol::logging::Level, const std::string&) override {}
  bool IsEnabledFor(tessaro_protocol::logging::Level) const override { return true; }
};

// Keeps protobuf quiet: arbitrary inputs make it log every string that is
// not UTF-8, which would bury libFuzzer's own output and slow it down.
inline void SilenceProtobuf() {
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
}

// Stops the run with `what` when a property the target checks is broken.
inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace tessaro_protocol::fuzz

#endif  // TESSARO_FUZZ_FUZZ_SUPPORT_H_
