/*
 * Filters, redacts and writes log lines to stderr, as text or JSON, and passes them to registered
 * observers. A line takes its request ids from thread-local state set by SetLoggerContext(), and
 * its secrets and observers from one registry shared by the whole process. Logger::Log() redacts
 * first, then calls the observers, then writes, so neither observers nor the console get a
 * registered secret in the message. Format and starting level are read from the environment when a
 * Logger is constructed; only the level can change later.
 */
#include "tessaro_protocol/common/logging.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/json_log_line.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::logging {
namespace {

// The request ids of the calling thread's later lines, used by that thread
// alone. JSON lines write the two values as fields; text lines write `text`,
// kept ready here.
struct ThreadContext {
  // Tells a context with empty ids from no context at all. SetLoggerTracing() does not touch it,
  // so a JSON line can carry tracing without request ids.
  bool set = false;
  std::string req_id;
  std::string orig_req_id;
  std::string tracing;  // empty: none
  std::string text;     // "req_id=... orig_req_id=..."
};
// Needs no lock, but does not follow work handed to another thread: that thread has to set its own
// context.
thread_local ThreadContext t_context;

enum class OutputFormat { kText, kJson };

OutputFormat FormatFromEnvironment() {
  const char* env = std::getenv("LOG_FORMAT");
  if (env == nullptr) return OutputFormat::kText;
  std::string lower(env);
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "json" ? OutputFormat::kJson : OutputFormat::kText;
}

// Registered secrets and line observers. Reads happen on every log line, so
// both sit behind a shared mutex and an "anything registered" flag.
struct Registry {
  SharedMutex mu;
  std::vector<std::string> secrets TESSARO_GUARDED_BY(mu);
  std::map<int, LineObserver> observers TESSARO_GUARDED_BY(mu);
  int next_observer_id TESSARO_GUARDED_BY(mu) = 1;
  // Both flags are written while mu is held and read without it, so a line logged with nothing
  // registered skips the lock. has_secrets never goes back to false; has_observers does when the
  // last observer is removed.
  std::atomic<bool> has_secrets{false};
  std::atomic<bool> has_observers{false};
};

Registry& SharedRegistry() {
  static Registry* r = new Registry();  // never destroyed: used at exit
  return *r;
}

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// Text lines and JSON lines have sinks of their own, since a sink has one
// pattern; both lock spdlog's one console mutex, so lines of either kind
// never interleave.
std::shared_ptr<spdlog::sinks::sink> SharedTextSink() {
  // The shared_ptr itself is allocated and never freed, so the sink stays usable for lines logged
  // during process exit.
  static auto* sink = new std::shared_ptr<spdlog::sinks::sink>(
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  return *sink;
}

// Without colour: escape codes would break the JSON.
std::shared_ptr<spdlog::sinks::sink> SharedJsonSink() {
  static auto* sink = new std::shared_ptr<spdlog::sinks::sink>([] {
    auto json = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    json->set_pattern("%v");  // the line is made whole in Logger::Log
    return json;
  }());
  return *sink;
}

}  // namespace

// Unknown names, the empty string included, fall back to kInfo instead of failing, so a mistyped
// LOG_LEVEL cannot stop the process.
Level ParseLevel(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "DEBUG") return Level::kDebug;
  if (upper == "INFO") return Level::kInfo;
  if (upper == "WARNING" || upper == "WARN") return Level::kWarning;
  if (upper == "ERROR") return Level::kError;
  if (upper == "CRITICAL" || upper == "FATAL") return Level::kFatal;
  return Level::kInfo;
}

// Each name returned here is accepted by ParseLevel(), so a level survives the round trip: kFatal
// gives "CRITICAL", which parses back to kFatal.
const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "CRITICAL";
  }
  return "INFO";
}

struct Logger::Impl {
  // Atomic because SetLevel() may run while other threads are logging.
  std::atomic<Level> level{Level::kInfo};
  OutputFormat format = OutputFormat::kText;  // fixed when made
  std::shared_ptr<spdlog::logger> out;
};

Logger::Logger(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {
  impl_->format = FormatFromEnvironment();
  if (impl_->format == OutputFormat::kJson) {
    impl_->out = std::make_shared<spdlog::logger>(name_, SharedJsonSink());
  } else {
    impl_->out = std::make_shared<spdlog::logger>(name_, SharedTextSink());
    // The pattern is applied to the shared sink, not just this logger; that is harmless as text
    // loggers all set the same one. The level is padded to 8 columns, the length of "critical".
    impl_->out->set_pattern("%Y-%m-%d %H:%M:%S.%f %^%-8l%$ %n %v");
  }
  impl_->out->set_level(spdlog::level::trace);  // filtering happens here
  const char* env = std::getenv("LOG_LEVEL");
  impl_->level = ParseLevel(env ? env : "INFO");
}

// Defined here because destroying impl_ needs the complete Impl type.
Logger::~Logger() = default;

void Logger::SetLevel(Level level) { impl_->level = level; }
Level Logger::level() const { return impl_->level; }

// Relies on Level's values rising with severity. A message exactly at the threshold is logged.
bool Logger::IsEnabledFor(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(impl_->level.load());
}

void Logger::Log(Level level, const std::string& message) {
  if (!IsEnabledFor(level)) return;
  std::string text = RedactSecrets(message);
  // Request ids come from the server, but a client could have put a token in
  // one: they are redacted too.
  std::string context = RedactSecrets(t_context.text);
  Registry& r = SharedRegistry();
  if (r.has_observers.load(std::memory_order_acquire)) {
    LogRecord record{level, name_, text, context};
    // The observers are copied under the lock and called after it is released, so one may add or
    // remove observers without deadlock. In return, an observer removed meanwhile can still get
    // this line. They run on the logging thread in order of registration; one that logs an enabled
    // line itself is called again for that line.
    std::vector<LineObserver> observers;
    {
      ReaderMutexLock lock(&r.mu);
      for (auto& [id, observer] : r.observers) observers.push_back(observer);
    }
    for (auto& observer : observers) observer(record);
  }
  if (impl_->format == OutputFormat::kJson) {
    // JsonLogFields holds only views, so the redacted copies are kept in locals that outlive the
    // formatting.
    std::string req_id;
    std::string orig_req_id;
    const std::string tracing = RedactSecrets(t_context.tracing);
    if (t_context.set) {
      req_id = RedactSecrets(t_context.req_id);
      orig_req_id = RedactSecrets(t_context.orig_req_id);
    }
    std::string thread = ThreadNameForLogs();
    // The finished line is passed as an argument, not as the format string, since its braces would
    // otherwise be read as placeholders.
    impl_->out->log(ToSpdlog(level), "{}",
                    JsonLogLine({.time = std::chrono::system_clock::now(),
                                 .level = LevelName(level),
                                 .logger = name_,
                                 .message = text,
                                 .has_context = t_context.set,
                                 .req_id = req_id,
                                 .orig_req_id = orig_req_id,
                                 .tracing = tracing,
                                 .thread = thread}));
  } else if (context.empty()) {
    impl_->out->log(ToSpdlog(level), "{}", text);
  } else {
    impl_->out->log(ToSpdlog(level), "[{}] {}", context, text);
  }
}

// Gives a trace only while an exception is being handled, as in a catch block; elsewhere the
// result is empty. The leading newline lets callers append it straight to a message.
std::string Logger::CurrentExceptionTrace() {
  std::exception_ptr error = std::current_exception();
  if (!error) return "";
  return "\n" + tessaro_protocol::ExceptionTrace(error);
}

Logger& GetLogger() {
  static Logger* shared = new Logger("tessaro");  // never destroyed: used at exit
  return *shared;
}

void SetLoggerContext(const std::string& req_id, const std::string& orig_req_id) {
  t_context.set = true;
  t_context.req_id = req_id;
  t_context.orig_req_id = orig_req_id;
  // Joined once here instead of on each line: ids "a1" and "b2" give "req_id=a1 orig_req_id=b2".
  // The ids are stored raw and redacted when read, so a secret registered later is still masked.
  t_context.text = "req_id=" + req_id + " orig_req_id=" + orig_req_id;
}

void SetLoggerTracing(const std::string& tracing) { t_context.tracing = tracing; }

// Drops the tracing value along with the ids.
void ClearLoggerContext() { t_context = ThreadContext{}; }

std::string CurrentLoggerContext() { return RedactSecrets(t_context.text); }

void RegisterSecret(const std::string& secret) {
  // Shorter strings are ignored: masking a one-letter secret would replace that letter throughout
  // the log.
  if (secret.size() < 4) return;
  Registry& r = SharedRegistry();
  WriterMutexLock lock(&r.mu);
  if (std::find(r.secrets.begin(), r.secrets.end(), secret) == r.secrets.end()) {
    r.secrets.push_back(secret);
  }
  r.has_secrets.store(true, std::memory_order_release);
}

// Takes the registry's lock for reading, so it must not be called with that lock held; Log() calls
// it outside its own locked block.
std::string RedactSecrets(std::string text) {
  Registry& r = SharedRegistry();
  if (!r.has_secrets.load(std::memory_order_acquire)) return text;
  ReaderMutexLock lock(&r.mu);
  for (const std::string& secret : r.secrets) {
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "***");
      // Resumes after the mask, so inserted text is not searched again. With secret "pass1", "x
      // pass1 y" matches at 2, becomes "x *** y" and the search goes on at 5.
      pos += 3;
    }
  }
  return text;
}

int AddLineObserver(LineObserver observer) {
  Registry& r = SharedRegistry();
  WriterMutexLock lock(&r.mu);
  // Ids start at 1 and are not reused, so a stale id cannot remove a later observer.
  int id = r.next_observer_id++;
  r.observers.emplace(id, std::move(observer));
  r.has_observers.store(true, std::memory_order_release);
  return id;
}

void RemoveLineObserver(int id) {
  Registry& r = SharedRegistry();
  WriterMutexLock lock(&r.mu);
  r.observers.erase(id);
  // Recomputed under the writer lock, so the flag agrees with the map even when the id was unknown
  // and nothing was erased.
  r.has_observers.store(!r.observers.empty(), std::memory_order_release);
}

}  // namespace tessaro_protocol::logging
