// The SDK's logging facility: one shared logger with printf-style messages,
// a level taken from LOG_LEVEL, and a per-thread request-id context that is
// written on every later line of the thread that set it.
//
// Lines go to standard error, one whole line per write. LOG_FORMAT, read
// when a Logger is made as LOG_LEVEL is, chooses their form:
//
//  - unset, "text" or any value but "json": text lines,
//      2026-12-15 14:03:07.123456 info     tessaro [req_id=r1 orig_req_id=o1] message
//    (local time; the bracket only while the thread has a context).
//  - "json" (any letter case): one JSON object per line, which log
//    collectors such as a Kubernetes cluster's parse without configuration,
//      {"time":"2026-12-15T14:03:07.123456Z","level":"INFO","logger":"tessaro",
//       "message":"...","req_id":"r1","orig_req_id":"o1","tracing":"t1",
//       "thread":"worker-0"}
//    time: UTC, RFC 3339 with microseconds. level: LevelName(). logger: the
//    Logger's name. message: the message alone; a multi-line one (an
//    exception trace) stays one string with "\n" escapes. req_id and
//    orig_req_id: the thread's context (req_id is the item's request id,
//    orig_req_id the id the runner gave its call), both left out while it
//    has none. tracing: the tracing value the server sent with the item's
//    call, left out when it sent none. thread:
//    the name the library gave the thread, else its OS name, else its
//    kernel thread id. Text that is not valid UTF-8 has the bad bytes
//    replaced by U+FFFD, so every line is valid JSON.
//
// Secrets registered with RegisterSecret() are replaced by "***" on every
// line, in the message and in the request ids, so a token can never reach
// an operator's log even when a whole message or error text is logged.
//
// Thread-safety: every function and every Logger method may be called from
// any thread at any time; lines from different threads never interleave.
#ifndef TESSARO_PROTOCOL_COMMON_LOGGING_H_
#define TESSARO_PROTOCOL_COMMON_LOGGING_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/printf.h>

namespace tessaro_protocol::logging {

enum class Level { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kFatal = 50 };

// Parses a level name ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" or
// "FATAL", any letter case); unknown names give kInfo.
Level ParseLevel(std::string_view name);
const char* LevelName(Level level);

class Logger {
 public:
  explicit Logger(std::string name);
  virtual ~Logger();

  // Writes an already formatted message at `level`.
  virtual void Log(Level level, const std::string& message);
  virtual bool IsEnabledFor(Level level) const;

  void SetLevel(Level level);
  Level level() const;
  const std::string& name() const { return name_; }

  // Printf-style logging: with arguments the message is a printf format
  // ("%s", "%d", "%f", "%.1f"); without arguments it is written as it is.
  template <typename... Args>
  void debug(std::string_view format, const Args&... args) {
    LogFormatted(Level::kDebug, format, args...);
  }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) {
    LogFormatted(Level::kInfo, format, args...);
  }
  template <typename... Args>
  void warning(std::string_view format, const Args&... args) {
    LogFormatted(Level::kWarning, format, args...);
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) {
    LogFormatted(Level::kError, format, args...);
  }
  // Error level, followed by the trace of the exception being handled (when
  // called inside a catch block).
  template <typename... Args>
  void exception(std::string_view format, const Args&... args) {
    if (!IsEnabledFor(Level::kError)) return;
    Log(Level::kError, Format(format, args...) + CurrentExceptionTrace());
  }
  template <typename... Args>
  void fatal(std::string_view format, const Args&... args) {
    LogFormatted(Level::kFatal, format, args...);
  }

 private:
  template <typename... Args>
  static std::string Format(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return std::string(format);
    } else {
      return fmt::sprintf(format, args...);
    }
  }
  template <typename... Args>
  void LogFormatted(Level level, std::string_view format, const Args&... args) {
    if (!IsEnabledFor(level)) return;
    Log(level, Format(format, args...));
  }
  static std::string CurrentExceptionTrace();

  const std::string name_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared SDK logger. Its level comes from LOG_LEVEL (default INFO), its
// line format from LOG_FORMAT, both read at its first use.
Logger& GetLogger();

// Binds request ids to the calling thread's later log lines.
void SetLoggerContext(const std::string& req_id, const std::string& orig_req_id);
// Binds the tracing value the server sent with the item's call to the
// calling thread's later JSON lines, until ClearLoggerContext(); text lines
// do not show it.
void SetLoggerTracing(const std::string& tracing);
// Removes the calling thread's request ids.
void ClearLoggerContext();
// The calling thread's context as written on text lines ("" when unset).
std::string CurrentLoggerContext();

// Registers a value (a token or key) that must never appear in a log line.
// Values shorter than 4 characters are ignored: they would mask ordinary text.
void RegisterSecret(const std::string& secret);
// Replaces every registered secret in `text` by "***".
std::string RedactSecrets(std::string text);

// Receives every line that any Logger writes, after filtering and redaction.
// Used by tests and by hosts that forward lines elsewhere.
struct LogRecord {
  Level level;
  std::string logger_name;
  std::string message;  // without the context
  std::string context;  // the writing thread's request ids, "" when unset
};
using LineObserver = std::function<void(const LogRecord& record)>;
// Returns an id for RemoveLineObserver.
int AddLineObserver(LineObserver observer);
void RemoveLineObserver(int id);

}  // namespace tessaro_protocol::logging

#endif  // TESSARO_PROTOCOL_COMMON_LOGGING_H_
