/*
 * Checks log lines at two points: the records LogCapture collects (message, level, context) and
 * the lines that reach standard error, read through StderrCapture or, for a fresh process, through
 * a death test. JSON output is parsed back before it is compared, so the tests pin field order and
 * values rather than the exact escaping. Loggers that depend on LOG_LEVEL or LOG_FORMAT are made
 * while a ScopedEnv holds the variable. The logger context belongs to the thread, so each test
 * that sets one clears it again, or later tests on the same thread would inherit it.
 */
#include "tessaro_protocol/common/logging.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/thread_pool.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"

namespace tessaro_protocol::logging {
namespace {

using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::ScopedEnv;
using tessaro_protocol::testing::StderrCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ResultOf;
// Keeps the keys in the order the line has them.
using Json = nlohmann::ordered_json;

// The size check is not fatal, so an empty capture yields "" instead of calling back() on an empty
// vector, and the caller's comparison still runs. With several records the last one is returned.
std::string OnlyMessage(const LogCapture& capture) {
  auto records = capture.records();
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? "" : records.back().message;
}

TEST(LoggingTest, FormatsPrintfArgumentsAndKeepsLiteralTextAsIs) {
  Logger log("format-test");
  // Set explicitly so that a LOG_LEVEL in the environment of the test run cannot filter the lines.
  log.SetLevel(Level::kDebug);
  struct Case {
    std::function<void()> write;
    std::string expected;
  };
  // Formatting applies only when arguments are passed: 99.26 under %.1f becomes 99.3 and %%
  // becomes %. The third case passes none, so its "% d" and "%d" must come through untouched
  // instead of being read as conversions.
  const Case cases[] = {
      {[&] { log.info("%s has %d items at %.1f%%", "queue", 3, 99.26); },
       "queue has 3 items at 99.3%"},
      {[&] { log.warning("took %f s", 0.5); }, "took 0.500000 s"},
      {[&] { log.info("100% done, %d left"); }, "100% done, %d left"},
      {[&] { log.error("plain text"); }, "plain text"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    c.write();
    EXPECT_EQ(OnlyMessage(capture), c.expected);
  }
}

TEST(LoggingTest, LogLevelFromEnvironmentFilters) {
  const Level all_levels[] = {Level::kDebug, Level::kInfo, Level::kWarning, Level::kError,
                              Level::kFatal};
  struct Case {
    const char* env;  // nullptr: unset
    Level lowest_written;
  };
  // Names match in either case, "CRITICAL" selects kFatal, and an unknown name behaves like an
  // unset variable: kInfo.
  const Case cases[] = {
      {nullptr, Level::kInfo},  {"DEBUG", Level::kDebug},    {"warning", Level::kWarning},
      {"ERROR", Level::kError}, {"CRITICAL", Level::kFatal}, {"bogus", Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env;
    // The unset case removes the variable outright, so a value inherited from the shell cannot
    // decide the result.
    c.env ? env.Set("LOG_LEVEL", c.env) : env.Unset("LOG_LEVEL");
    Logger log("level-test");
    LogCapture capture;
    for (Level level : all_levels) log.Log(level, std::string("line at ") + LevelName(level));
    for (Level level : all_levels) {
      // Relies on the enum values rising with severity. For "ERROR" the error and fatal lines must
      // be present and the debug, info and warning lines absent, so a filter that is too loose
      // fails as well as one that is too strict.
      bool expected = static_cast<int>(level) >= static_cast<int>(c.lowest_written);
      EXPECT_EQ(capture.Contains(level, std::string("line at ") + LevelName(level)), expected)
          << LevelName(level);
    }
  }
}

TEST(LoggingTest, ContextBelongsToTheThreadThatSetIt) {
  LogCapture capture;
  SetLoggerContext("req-1", "orig-1");
  GetLogger().info("with context");
  std::thread other([] { GetLogger().info("from other thread"); });
  // Joined before the context is cleared: the other thread logs while this one still has its ids,
  // which is what shows that they don't leak across. It also fixes the order of the three records.
  other.join();
  ClearLoggerContext();
  GetLogger().info("after clear");

  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].context, "req_id=req-1 orig_req_id=orig-1");
  EXPECT_EQ(records[1].message, "from other thread");
  EXPECT_EQ(records[1].context, "");
  EXPECT_EQ(records[2].context, "");
  EXPECT_EQ(CurrentLoggerContext(), "");
}

TEST(LoggingTest, RegisteredSecretNeverReachesALine) {
  const std::string secret = "tok-5f2a9c81e7";
  RegisterSecret(secret);
  RegisterSecret("abc");  // too short to be masked
  LogCapture capture;
  GetLogger().info("%s", secret);
  GetLogger().error("call failed: authorization=Key " + secret + "; retrying");
  GetLogger().warning("abc is ordinary text");

  // This loop would also pass on an empty capture; the Contains checks after it prove that the
  // lines were written and that only the secret was replaced.
  for (const auto& record : capture.records()) {
    EXPECT_THAT(record.message, Not(HasSubstr(secret)));
  }
  EXPECT_TRUE(capture.Contains("call failed: authorization=Key ***; retrying"));
  EXPECT_TRUE(capture.Contains("abc is ordinary text"));
  // Every occurrence is masked, even inside a word or back to back: two adjacent copies give two
  // "***", hence six asterisks after the x.
  EXPECT_EQ(RedactSecrets("x" + secret + secret), "x******");
}

// Every captured line parsed as JSON. A line that is not one JSON object
// fails the test: a collector would drop or split it.
std::vector<Json> JsonLines(const StderrCapture& capture) {
  std::vector<Json> lines;
  for (const std::string& line : capture.Lines()) {
    // With exceptions off, a malformed line parses to a discarded value, which is_object() rejects
    // like a bare number or array. Such a line is reported and left out of the result, so callers
    // assert the size before they index.
    Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      lines.push_back(std::move(parsed));
    } else {
      ADD_FAILURE() << "not a JSON object: " << line;
    }
  }
  return lines;
}

// Yields the fields in written order because Json is the ordered variant; the default
// nlohmann::json would sort them and hide a change of order.
std::vector<std::string> Keys(const Json& line) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  return keys;
}

// A Logger made while LOG_FORMAT is `format`.
std::unique_ptr<Logger> MakeLogger(const std::string& name, const char* format) {
  // The variables are set only for the length of this call, so the logger has to read them in its
  // constructor. DEBUG lets lines of every level through.
  ScopedEnv env;
  format ? env.Set("LOG_FORMAT", format) : env.Unset("LOG_FORMAT");
  env.Set("LOG_LEVEL", "DEBUG");
  return std::make_unique<Logger>(name);
}

TEST(LoggingJsonTest, EachMessageIsOneJsonLineWithItsFields) {
  RegisterSecret("tok-91c4e0d7aa");
  auto log = MakeLogger("json-fields", "json");
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::string expected;
  };
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  // Built from a character list because a plain literal would end at the '\0'. All nine characters
  // must survive the round trip through JSON.
  const std::string controls = {'a', '\x01', 'b', '\x1f', '\t', 'c', '\0', 'd', '\x7f'};
  // Each message must stay on one line and parse back to `expected`. Only invalid UTF-8 and
  // secrets change: the lone \xff, the cut sequence \xe2\x82 and the trailing \xc3 each become one
  // U+FFFD, so a cut sequence counts once, not once per byte.
  const Case cases[] = {
      {"plain", Level::kInfo, "runner started", "runner started"},
      {"quotes and backslashes", Level::kDebug, R"(say "hi" to C:\tmp\ {"a":1})",
       R"(say "hi" to C:\tmp\ {"a":1})"},
      {"exception trace", Level::kError, "predict failed\nTraceback:\n  at Predict\r\n",
       "predict failed\nTraceback:\n  at Predict\r\n"},
      {"control characters", Level::kWarning, controls, controls},
      {"UTF-8 text", Level::kInfo, "na\u00efve \u20ac5 \u2713", "na\u00efve \u20ac5 \u2713"},
      {"invalid UTF-8", Level::kFatal, "bad \xff byte, cut \xe2\x82 short, ends \xc3",
       "bad " + replacement + " byte, cut " + replacement + " short, ends " + replacement},
      {"registered secret", Level::kWarning, "authorization=Key tok-91c4e0d7aa; retrying",
       "authorization=Key ***; retrying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    log->Log(c.level, c.message);
    std::vector<Json> lines = JsonLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    const Json& line = lines[0];
    EXPECT_THAT(Keys(line), ElementsAre("time", "level", "logger", "message", "thread"));
    EXPECT_EQ(line.value("level", ""), LevelName(c.level));
    EXPECT_EQ(line.value("logger", ""), "json-fields");
    EXPECT_EQ(line.value("message", ""), c.expected);
    EXPECT_FALSE(line.value("thread", "").empty());
  }
}

TEST(LoggingJsonTest, TimeIsUtcWithMicroseconds) {
  auto log = MakeLogger("json-time", "json");
  std::string time;
  std::chrono::system_clock::time_point before;
  std::chrono::system_clock::time_point after;
  {
    // Five hours east of UTC: local time written as if it were UTC would
    // be off by as much.
    ScopedEnv env;
    // POSIX offsets count westward, so "TST-5" lies east of UTC: 12:00 UTC is 17:00 local time.
    env.Set("TZ", "TST-5");
    tzset();
    StderrCapture capture;
    before = std::chrono::system_clock::now();
    log->info("now");
    after = std::chrono::system_clock::now();
    std::vector<Json> lines = JsonLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    time = lines[0].value("time", "");
  }
  // The C library keeps the zone it last loaded, so it is loaded again once ScopedEnv has gone;
  // otherwise later tests would run in the test zone.
  tzset();

  std::smatch parts;
  const std::regex rfc3339(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z)");
  ASSERT_TRUE(std::regex_match(time, parts, rfc3339)) << time;
  std::tm utc{};
  // std::tm counts years from 1900 and months from 0: "2024-03" becomes 124 and 2.
  utc.tm_year = std::stoi(parts[1]) - 1900;
  utc.tm_mon = std::stoi(parts[2]) - 1;
  utc.tm_mday = std::stoi(parts[3]);
  utc.tm_hour = std::stoi(parts[4]);
  utc.tm_min = std::stoi(parts[5]);
  utc.tm_sec = std::stoi(parts[6]);
  // timegm reads the fields as UTC, where mktime would apply the local zone. The fraction always
  // has six digits, so it is a count of microseconds as it stands: ".000250" is 250.
  auto written = std::chrono::system_clock::from_time_t(timegm(&utc)) +
                 std::chrono::microseconds(std::stoi(parts[7]));
  // The line carries whole microseconds while the clock may be finer. A `before` ending in 250.9
  // µs can be written as 250, so it is rounded down too; `after` needs no rounding, since cutting
  // digits only makes `written` earlier.
  EXPECT_LE(std::chrono::floor<std::chrono::microseconds>(before), written);
  EXPECT_LE(written, after);
}

TEST(LoggingJsonTest, RequestIdsOnlyWhileTheThreadHasAContext) {
  RegisterSecret("tok-3b7de0c2f1");
  auto log = MakeLogger("json-context", "json");
  StderrCapture capture;
  log->info("before");
  // The quotes test escaping inside an id, and the token inside the second id tests that masking
  // covers the context as well as the message.
  SetLoggerContext("req \"7\"", "trace-tok-3b7de0c2f1");
  log->info("during");
  SetLoggerTracing("span-42");
  SetLoggerContext("req-8", "runner-1");
  log->info("traced");
  // Joined at once, so its line is always the fourth, written while this thread still has ids and
  // a tracing value.
  std::thread([&] { log->info("other thread"); }).join();
  ClearLoggerContext();
  log->info("after");

  std::vector<Json> lines = JsonLines(capture);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1].value("message", ""), "during");
  EXPECT_THAT(Keys(lines[1]),
              ElementsAre("time", "level", "logger", "message", "req_id", "orig_req_id", "thread"));
  EXPECT_EQ(lines[1].value("req_id", ""), "req \"7\"");
  EXPECT_EQ(lines[1].value("orig_req_id", ""), "trace-***");
  // The server's tracing value lasts for the rest of the item, across
  // changes of its ids.
  EXPECT_THAT(Keys(lines[2]), ElementsAre("time", "level", "logger", "message", "req_id",
                                          "orig_req_id", "tracing", "thread"));
  EXPECT_EQ(lines[2].value("tracing", ""), "span-42");
  for (int i : {0, 3, 4}) {
    SCOPED_TRACE(lines[i].value("message", ""));
    EXPECT_FALSE(lines[i].contains("req_id"));
    EXPECT_FALSE(lines[i].contains("orig_req_id"));
    EXPECT_FALSE(lines[i].contains("tracing"));
  }
}

TEST(LoggingJsonTest, ThreadIsTheLibrarysNameElseTheOsNameElseTheId) {
  auto log = MakeLogger("json-thread", "json");
  struct Case {
    const char* name;
    std::function<void()> name_thread;
    std::string expected;  // "": the kernel's id of the thread
  };
  // Linux keeps at most 15 characters of a thread name, so the 24-character one can only come from
  // the library's own copy. The last case blanks the name explicitly because a new thread inherits
  // its creator's.
  const Case cases[] = {
      {"library name", [] { SetCurrentThreadName("worker-0"); }, "worker-0"},
      {"library name past the OS's 15 characters",
       [] { SetCurrentThreadName("auto-annotation-upload-3"); }, "auto-annotation-upload-3"},
      {"OS name only", [] { pthread_setname_np(pthread_self(), "os-named"); }, "os-named"},
      {"no name", [] { pthread_setname_np(pthread_self(), ""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    std::string id;
    // A new thread for each case keeps one case's name out of the next. The id is taken inside it,
    // and the join makes `id` ready to read.
    std::thread([&] {
      c.name_thread();
      id = std::to_string(gettid());
      log->info("named");
    }).join();
    std::vector<Json> lines = JsonLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("thread", ""), c.expected.empty() ? id : c.expected);
  }
}

TEST(LoggingFormatTest, LogFormatChoosesJsonElseTheTextLineAsBefore) {
  RegisterSecret("tok-c08f52e6b9");
  struct Case {
    const char* format;  // nullptr: unset
    bool json;
  };
  // Only "json", in any mix of case, selects JSON; unset, empty and unknown values fall back to
  // text.
  const Case cases[] = {
      {nullptr, false}, {"text", false}, {"", false},    {"yaml", false},
      {"json", true},   {"JSON", true},  {"Json", true},
  };
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";
  // The level is padded to eight columns plus a space, so "warning" is followed by two spaces and
  // "info" by five. The bracketed ids vanish entirely without a context, and secrets in them are
  // masked here too.
  const std::regex with_ids(stamp +
                            R"( warning  format-choice \[req_id=r1 orig_req_id=\*\*\*\] with ids)");
  const std::regex without_ids(stamp + R"( info     format-choice without ids)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format ? c.format : "(unset)");
    auto log = MakeLogger("format-choice", c.format);
    StderrCapture capture;
    SetLoggerContext("r1", "tok-c08f52e6b9");
    log->warning("with ids");
    ClearLoggerContext();
    log->info("without ids");

    if (c.json) {
      std::vector<Json> lines = JsonLines(capture);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].value("message", ""), "with ids");
      EXPECT_EQ(lines[0].value("req_id", ""), "r1");
      EXPECT_EQ(lines[0].value("orig_req_id", ""), "***");
      EXPECT_EQ(lines[1].value("message", ""), "without ids");
    } else {
      std::vector<std::string> lines = capture.Lines();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(std::regex_match(lines[0], with_ids)) << lines[0];
      EXPECT_TRUE(std::regex_match(lines[1], without_ids)) << lines[1];
    }
  }
}

// The messages of a process's standard error, read as JSON lines; a line
// that is not one stands as "not JSON: <line>", so that the match fails and
// shows it.
std::vector<std::string> MessagesOfJsonLines(const std::string& text) {
  std::vector<std::string> messages;
  size_t start = 0;
  // A final newline adds no empty entry: "a\nb\n" gives two pieces. A last line without a newline
  // is still read, and an empty line in between is reported as not JSON.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    // is_object() has to come first, since value() throws on anything else. A valid object from a
    // logger other than "tessaro" is also marked "not JSON".
    bool ok = parsed.is_object() && parsed.value("logger", "") == "tessaro";
    messages.push_back(ok ? parsed.value("message", "") : "not JSON: " + line);
    start = end + 1;
  }
  return messages;
}

// A fresh process whose environment says LOG_FORMAT=json: the shared logger
// writes nothing but JSON lines to standard error.
TEST(LoggingProcessTest, SharedLoggerWritesJsonLinesWhenTheEnvironmentSaysSo) {
  // This style runs the test binary anew for the child, so its shared logger starts under the
  // variables set below. A plain fork would inherit a shared logger that earlier tests had already
  // made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv env;
  env.Set("LOG_FORMAT", "json");
  env.Set("LOG_LEVEL", "INFO");
  // The child's whole standard error goes to the matcher. The debug line must be missing at level
  // INFO, and the message with a line break must come back as one entry.
  EXPECT_EXIT(
      {
        GetLogger().info("started");
        GetLogger().debug("filtered out");
        GetLogger().error("failed:\n  at Predict");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ResultOf(MessagesOfJsonLines, ElementsAre("started", "failed:\n  at Predict")));
}

TEST(LogCaptureTest, WaitForSeesALineFromAnotherThread) {
  // Made before the thread starts, so the line cannot be written ahead of the capture.
  LogCapture capture;
  std::thread writer([] { GetLogger().debug("written later"); });
  EXPECT_TRUE(capture.WaitFor("written later"));
  writer.join();
  // Counts by substring: "written" matches the one line "written later".
  EXPECT_EQ(capture.Count("written"), 1);
}

}  // namespace
}  // namespace tessaro_protocol::logging
