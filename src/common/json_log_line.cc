/*
 * Assembles a log line as JSON text by hand, which fixes the field order, and leaves only the
 * escaping of values to nlohmann's serializer. The timestamp goes through the same string path as
 * the other values, and the helper for thread names supplies the caller with one of them.
 */
#include "common/json_log_line.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/thread_pool.h"

namespace tessaro_protocol::logging {
namespace {

// Writes the key unescaped, so it must be plain text needing no escapes. The leading comma means
// it cannot start an object; JsonLogLine() therefore writes "time" itself.
void AppendKey(std::string* out, std::string_view key) {
  out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

// The serializer adds the surrounding quotes, and a newline in the text comes out as an escape,
// which keeps the record on one line.
void AppendString(std::string* out, std::string_view text) {
  // nlohmann's serializer does the escaping: control characters as \uXXXX
  // (or \n, \t, ...), and invalid UTF-8 replaced instead of thrown on, since
  // a log line must never fail.
  out->append(nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/false,
                                        nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string JsonLogLine(const JsonLogFields& fields) {
  std::string out = "{\"time\":";
  AppendString(&out, Rfc3339Utc(fields.time));
  AppendKey(&out, "level");
  AppendString(&out, fields.level);
  AppendKey(&out, "logger");
  AppendString(&out, fields.logger);
  AppendKey(&out, "message");
  AppendString(&out, fields.message);
  if (fields.has_context) {
    AppendKey(&out, "req_id");
    AppendString(&out, fields.req_id);
    AppendKey(&out, "orig_req_id");
    AppendString(&out, fields.orig_req_id);
  }
  if (!fields.tracing.empty()) {
    AppendKey(&out, "tracing");
    AppendString(&out, fields.tracing);
  }
  AppendKey(&out, "thread");
  AppendString(&out, fields.thread);
  out.push_back('}');
  return out;
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point time) {
  // Rounding down, not towards zero, keeps the fraction between 0 and 999999 before 1970 too: -0.5
  // s gives second -1 and 500000 microseconds.
  auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  // gmtime_r fills the caller's buffer, where gmtime would share one between threads.
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     (micros - seconds).count());
}

std::string ThreadNameForLogs() {
  const std::string& own = CurrentThreadName();
  if (!own.empty()) return own;  // not cut to the OS's 15 characters
  char os_name[16] = {};
  if (pthread_getname_np(pthread_self(), os_name, sizeof(os_name)) == 0 && os_name[0] != '\0') {
    return os_name;
  }
  return std::to_string(gettid());
}

}  // namespace tessaro_protocol::logging
