// One log line as a JSON object on a single line, the shape that log
// collectors (a Kubernetes cluster's, for one) parse without configuration:
//
//   {"time":"2026-12-15T14:03:07.123456Z","level":"INFO","logger":"tessaro",
//    "message":"...","req_id":"...","orig_req_id":"...","tracing":"...",
//    "thread":"worker-0"}
//
// Thread-safety: the functions keep no state; any thread may call them.
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_JSON_LOG_LINE_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_JSON_LOG_LINE_H_

#include <chrono>
#include <string>
#include <string_view>

namespace tessaro_protocol::logging {

// The fields of one line. Text is written as it is given: redaction is the
// caller's job.
struct JsonLogFields {
  std::chrono::system_clock::time_point time;
  std::string_view level;
  std::string_view logger;
  std::string_view message;
  // Without a context the line has neither request id.
  bool has_context = false;
  std::string_view req_id;
  std::string_view orig_req_id;
  // Empty: the line has no tracing field.
  std::string_view tracing;
  std::string_view thread;
};

// The line, without its newline, with the fields in the order above. Every
// string is escaped as JSON requires; bytes that are not valid UTF-8 become
// U+FFFD, so any input gives valid JSON.
std::string JsonLogLine(const JsonLogFields& fields);

// `time` in UTC as RFC 3339 with microseconds: "2026-12-15T14:03:07.123456Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point time);

// The calling thread's name for log lines: the name given by
// SetCurrentThreadName(), else the OS thread name, else the kernel's
// thread id.
std::string ThreadNameForLogs();

}  // namespace tessaro_protocol::logging

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_JSON_LOG_LINE_H_
