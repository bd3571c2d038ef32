/*
 * Checks formatting, level filtering, thread context and secret masking in the logger, and the
 * capture helper used to observe it. Each test creates a LogCapture before it writes and then
 * inspects the collected records. LOG_LEVEL and the logger context outlast a single call, so the
 * tests limit or clear them.
 */
#include "tessaro_protocol/common/logging.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tessaro_protocol::logging {
namespace {

using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// The size check does not stop the test, so an empty list is handled here instead of calling
// back() on it.
std::string OnlyMessage(const LogCapture& capture) {
  auto records = capture.records();
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? "" : records.back().message;
}

TEST(LoggingTest, FormatsPrintfArgumentsAndKeepsLiteralTextAsIs) {
  Logger log("format-test");
  log.SetLevel(Level::kDebug);
  struct Case {
    std::function<void()> write;
    std::string expected;
  };
  // The message is treated as a format when arguments follow it: 99.26 with %.1f gives 99.3 and %%
  // gives one percent sign. Without arguments, "100% done, %d left" is written unchanged.
  const Case cases[] = {
      {[&] { log.info("%s has %d items at %.1f%%", "queue", 3, 99.26); },
       "queue has 3 items at 99.3%"},
      {[&] { log.warning("took %f s", 0.5); }, "took 0.500000 s"},
      {[&] { log.info("100% done, %d left"); }, "100% done, %d left"},
      {[&] { log.error("plain text"); }, "plain text"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the earlier lines out, which OnlyMessage() needs to find
    // exactly one.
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
  // Names are accepted in either case, and an unknown one such as "bogus" acts like an unset
  // variable and gives the info level.
  const Case cases[] = {
      {nullptr, Level::kInfo},  {"DEBUG", Level::kDebug},    {"warning", Level::kWarning},
      {"ERROR", Level::kError}, {"CRITICAL", Level::kFatal}, {"bogus", Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env;
    // The variable is set before the logger is created, so the level is already in place if the
    // logger reads it when constructed.
    c.env ? env.Set("LOG_LEVEL", c.env) : env.Unset("LOG_LEVEL");
    Logger log("level-test");
    LogCapture capture;
    for (Level level : all_levels) log.Log(level, std::string("line at ") + LevelName(level));
    for (Level level : all_levels) {
      // The comparison relies on the numeric values of Level rising with severity.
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
  // The context set above must not show here, as this line is written by another thread while the
  // first still has its context.
  std::thread other([] { GetLogger().info("from other thread"); });
  other.join();
  // Clearing also keeps the context out of later tests, which run on this same thread.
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

  for (const auto& record : capture.records()) {
    EXPECT_THAT(record.message, Not(HasSubstr(secret)));
  }
  EXPECT_TRUE(capture.Contains("call failed: authorization=Key ***; retrying"));
  EXPECT_TRUE(capture.Contains("abc is ordinary text"));
  // Each occurrence gets its own three asterisks, so two secrets side by side become six.
  EXPECT_EQ(RedactSecrets("x" + secret + secret), "x******");
}

TEST(LogCaptureTest, WaitForSeesALineFromAnotherThread) {
  // The capture exists before the thread starts, so the line cannot be written unobserved.
  LogCapture capture;
  std::thread writer([] { GetLogger().debug("written later"); });
  EXPECT_TRUE(capture.WaitFor("written later"));
  writer.join();
  EXPECT_EQ(capture.Count("written"), 1);
}

}  // namespace
}  // namespace tessaro_protocol::logging
