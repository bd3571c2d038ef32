/*
 * Pins the arithmetic that links the stream timeouts, and the parsing of the text settings that
 * feed it. DeriveStreamTimings turns an optional interval text into waits and rejects it in one of
 * two ways: ValueError when the text is not a usable int, AssertionError when the number is usable
 * but breaks a relation between timeouts. The table covers the accepted values and the second kind
 * of failure, and IntervalError serves the tests of the first. The last test covers the marker
 * that ends a queue, which must differ from every ordinary value, even an empty one.
 */
#include "runner/constants.h"

#include <gtest/gtest.h>

#include <cctype>

#include "runner/settings.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

// Together the figures fix the margins: 1845 - 1840 leaves a response buffer of 5, 1845 - 5 - 1800
// a read duration of 40, and 1845 + 5 a server timeout of 1850. Changing one constant alone breaks
// an equality here.
TEST(ConstantsTest, FixedDerivationsHoldAtTheirBoundaries) {
  EXPECT_EQ(kRequestStreamTotalTimeout, 1845);
  EXPECT_EQ(kTotalBufferExecutionSeconds, 1840);
  EXPECT_EQ(kMaxModelExecutionSeconds, 1800);
  // Checks 6 to 8 hold with equality at the defaults.
  EXPECT_EQ(kMaxModelExecutionSeconds,
            kRequestStreamTotalTimeout - kXreadDuration - kRunnerResponseBuffer);
  EXPECT_EQ(kTotalBufferExecutionSeconds, kRequestStreamTotalTimeout - kRunnerResponseBuffer);
  EXPECT_EQ(kRequestStreamTotalTimeout, kServerTimeout - kRunnerResponseBuffer);
}

struct TimingCase {
  std::optional<std::string> env;
  // Zero is free to mean failure because the smallest wait a valid interval gives in the table is
  // 43.
  int single_buffer_wait;  // 0 when derivation must fail
  std::string error;       // expected message when it fails
};

class StreamTimingsTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(StreamTimingsTest, DerivesOrFailsWithTheRelation) {
  const TimingCase& c = GetParam();
  if (c.single_buffer_wait > 0) {
    StreamTimings t = DeriveStreamTimings(c.env);
    EXPECT_EQ(t.single_buffer_wait_seconds, c.single_buffer_wait);
    EXPECT_EQ(t.grpc_stream_read_message_timeout, 46);
    EXPECT_EQ(t.grpc_stream_future_timeout, 3);
  } else {
    try {
      DeriveStreamTimings(c.env);
      FAIL() << "expected failure for " << c.env.value_or("<unset>");
    } catch (const AssertionError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The accepted rows fit a wait of the interval plus 3, with a floor of 43: 100 gives 103, while 40
// and -7 both give 43. The failing rows sit on the limits: 1797 gives 1800 and trips [4], 1837
// gives 1840 and trips [3]. The latter breaks both limits, so [3] has to be tested first.
INSTANTIATE_TEST_SUITE_P(Table, StreamTimingsTest,
                         ::testing::Values(TimingCase{std::nullopt, 63, ""},
                                           TimingCase{"100", 103, ""}, TimingCase{"1796", 1799, ""},
                                           TimingCase{"40", 43, ""}, TimingCase{"-7", 43, ""},
                                           TimingCase{" 60 ", 63, ""},
                                           TimingCase{"1797", 0, "Buffer waits too long [4]"},
                                           TimingCase{"1836", 0, "Buffer waits too long [4]"},
                                           TimingCase{"1837", 0, "Buffer waiting too long [3]"},
                                           TimingCase{"100000", 0, "Buffer waiting too long [3]"}),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique within the suite: "-7" becomes env__7 and " 60 " becomes
                           // env__60_.
                           std::string name = info.param.env.value_or("unset");
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return "env_" + name;
                         });

// The message of the ValueError that `text` as the stream interval gives,
// or what went wrong instead.
std::string IntervalError(const std::string& text) {
  // The specific type is caught first. Any other exception comes back as marked text, so the
  // caller's comparison fails and shows what was thrown.
  try {
    DeriveStreamTimings(text);
    return "<accepted>";
  } catch (const ValueError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<wrong error> ") + e.what();
  }
}

TEST(ConstantsTest, NonIntegerIntervalNamesTheVariableAndValue) {
  // "12x" shows that a valid prefix is not enough, and "+-3" that only one sign is allowed.
  for (const std::string bad : {"abc", "1.5", "", "+-3", "12x"}) {
    EXPECT_EQ(IntervalError(bad),
              "TESSARO_TIME_BETWEEN_STREAM_REQUESTS must be a decimal integer, got '" + bad + "'");
  }
}

TEST(ConstantsTest, OutOfRangeIntervalNamesTheVariableAndValue) {
  // The extremes whose derived waits still fit in an int reach the timeout
  // chain: the largest fails there, as any wait that long does.
  EXPECT_THROW(DeriveStreamTimings(std::string("2147483644")), AssertionError);
  // The smallest int is far below the floor, so it ends at 43 like any other low interval.
  EXPECT_EQ(DeriveStreamTimings(std::string("-2147483648")).single_buffer_wait_seconds, 43);
  // Values whose waits overflow, or that do not fit an int at all (4294967306
  // would narrow to 10 and pass), are rejected as settings.
  for (const std::string bad : {"2147483645", "2147483647", "2147483648", "4294967306",
                                "-2147483649", "9223372036854775807", "-9223372036854775808",
                                "99999999999999999999", "-99999999999999999999"}) {
    EXPECT_EQ(IntervalError(bad),
              "TESSARO_TIME_BETWEEN_STREAM_REQUESTS is out of range, got '" + bad + "'");
  }
}

// Letter case is ignored but blanks are not trimmed, so " true" is false, although the interval
// setting accepts " 60 ".
TEST(SettingsTest, TrueSetRule) {
  for (const char* yes : {"true", "TRUE", "1", "yes", "YES", "Yes"}) {
    EXPECT_TRUE(IsTrueSetting(yes)) << yes;
  }
  for (const char* no : {"on", "0", "", "false", "no", " true", "y"}) {
    EXPECT_FALSE(IsTrueSetting(no)) << no;
  }
}

TEST(ConstantsTest, EndOfQueueMatchesOnlyItself) {
  EXPECT_TRUE(kEndOfQueue == kEndOfQueue);
  OrEndOfQueue<tessaro_grpc::MultiRunnerItemResponse> empty_message =
      tessaro_grpc::MultiRunnerItemResponse();
  OrEndOfQueue<tessaro_grpc::MultiRunnerItemResponse> end = kEndOfQueue;
  EXPECT_FALSE(IsEndOfQueue(empty_message));
  EXPECT_TRUE(IsEndOfQueue(end));
  // The value type is itself an optional here: an empty one is still a value in the queue and must
  // not read as its end.
  OrEndOfQueue<std::optional<int>> none = std::optional<int>();
  EXPECT_FALSE(IsEndOfQueue(none));
}

}  // namespace
}  // namespace tessaro_protocol
