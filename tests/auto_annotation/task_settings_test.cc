/*
 * Checks how environment variables become typed task settings, and how argument strings are split
 * into words. The fixture clears the variables first, then each case sets one of them and calls
 * ReadTaskSettings(), which reads the environment afresh, so cases can follow one another in a
 * single process. Integer, decimal-seconds and whole-seconds settings share one table-driven
 * helper, while the argument lists get their own test because an empty text is valid for them.
 * TaskSettings() is the cached counterpart and is tested for ignoring later changes. The last
 * tests call SplitShellWords() directly, without the environment.
 */
#include "auto_annotation/task_settings.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tessaro_protocol::testing::ScopedEnv;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Words = std::vector<std::string>;

// A setting that ReadTaskSettings() learns to read belongs in this list too. Left out, a value
// present in the environment of the test run would reach the test of the defaults and could make
// it fail.
constexpr const char* kAllVariables[] = {
    "TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE",
    "TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
    "TESSARO_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE",
    "TESSARO_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS",
    "TESSARO_TASK_FRAME_DELAY_SKIP_SECONDS",
    "TESSARO_TASK_FRAME_DELAY_STOP_SECONDS",
    "TESSARO_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS",
    "TESSARO_TASK_METRICS_UPLOAD_INTERVAL_SECONDS",
    "TESSARO_FFMPEG_GLOBAL_ARGS",
    "TESSARO_FFMPEG_INPUT_ARGS",
    "TESSARO_FFMPEG_OUTPUT_ARGS",
};

// Each test starts from an environment without any task setting.
class TaskSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unsetting goes through the member env_, not a local, so that it lasts through the test
    // body and not just through SetUp().
    for (const char* name : kAllVariables) env_.Unset(name);
  }

  // The message of the ValueError that ReadTaskSettings() throws with
  // `name` set to `value`, or "" when it throws none.
  std::string ReadErrorWith(const std::string& name, const std::string& value) {
    // A local ScopedEnv confines the change to this call. If a bad text stayed set, reading the
    // next setting would throw because of the previous variable.
    ScopedEnv env;
    env.Set(name, value);
    try {
      // The result is dropped because the caller wants just the error. An exception of another
      // type is not caught here and fails the test.
      ReadTaskSettings();
    } catch (const ValueError& e) {
      return e.message();
    }
    // The callers look for the variable name in the result, so an empty string makes them fail: a
    // bad text that is accepted shows up as a mismatch.
    return "";
  }

  // Every setting of `settings` reads each text of `good` as its value and
  // fails on each text of `bad` with a message that names the variable and
  // quotes the text.
  template <typename Settings, typename Good, typename Bad>
  void ExpectEachReads(const Settings& settings, const Good& good, const Bad& bad) {
    // The tables arrive as references to arrays, which keeps their length and lets range-for walk
    // them. The template parameters are needed because each test declares its own unnamed row
    // types.
    for (const auto& setting : settings) {
      for (const auto& c : good) {
        ScopedEnv env;
        env.Set(setting.name, c.text);
        // The pointer to member picks the one field under test, so a single loop serves settings
        // of the same type. The temporary settings object lives until the comparison is finished.
        EXPECT_EQ(ReadTaskSettings().*setting.field, c.want) << setting.name << "=" << c.text;
      }
      for (const char* text : bad) {
        // The text must be quoted as it was given, before trimming: a single space has to appear
        // as ' ' and an empty text as ''.
        EXPECT_THAT(ReadErrorWith(setting.name, text),
                    AllOf(HasSubstr(setting.name), HasSubstr(std::string("'") + text + "'")))
            << setting.name << "=" << text;
      }
    }
  }

  ScopedEnv env_;
};

TEST_F(TaskSettingsTest, UnsetVariablesGiveTheDefaults) {
  const TaskModuleSettings s = ReadTaskSettings();
  EXPECT_EQ(s.annotations_upload_batch_size, 128);
  // Durations compare by length of time and not by unit, so whole seconds can be compared with the
  // finer Duration type.
  EXPECT_EQ(s.annotations_upload_batch_interval, seconds(1));
  EXPECT_EQ(s.annotations_upload_queue_size, 500);
  EXPECT_EQ(s.frame_delay_sync_interval, seconds(60));
  EXPECT_EQ(s.frame_delay_skip, seconds(30));
  EXPECT_EQ(s.frame_delay_stop, seconds(300));
  EXPECT_EQ(s.frame_drop_chance_update_interval, seconds(5));
  EXPECT_EQ(s.metrics_upload_interval, seconds(5));
  EXPECT_THAT(s.ffmpeg_global_args, ElementsAre("-loglevel", "warning"));
  EXPECT_THAT(s.ffmpeg_input_args, IsEmpty());
  EXPECT_THAT(s.ffmpeg_output_args, ElementsAre("-write_index", "0"));
}

TEST_F(TaskSettingsTest, IntegerSettings) {
  const struct {
    const char* name;
    int TaskModuleSettings::*field;
  } settings[] = {
      {"TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE",
       &TaskModuleSettings::annotations_upload_batch_size},
      {"TESSARO_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE",
       &TaskModuleSettings::annotations_upload_queue_size},
  };
  // Surrounding whitespace and a leading plus are accepted, so " 42\n" reads as 42. The last row
  // is the largest 32-bit int.
  const struct {
    const char* text;
    int want;
  } good[] = {{"1", 1}, {"256", 256}, {" 42\n", 42}, {"+7", 7}, {"2147483647", 2147483647}};
  // "2147483648" is one above the largest int and must fail instead of wrapping to a negative
  // number. "1.5" and "1e3" are refused here although the decimal settings accept such forms.
  const char* bad[] = {"", " ", "1.5", "12abc", "0x10", "1e3", "2147483648"};
  ExpectEachReads(settings, good, bad);
}

TEST_F(TaskSettingsTest, DecimalSecondsSettings) {
  const struct {
    const char* name;
    Duration TaskModuleSettings::*field;
  } settings[] = {
      {"TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
       &TaskModuleSettings::annotations_upload_batch_interval},
      {"TESSARO_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS",
       &TaskModuleSettings::frame_delay_sync_interval},
      {"TESSARO_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS",
       &TaskModuleSettings::frame_drop_chance_update_interval},
      {"TESSARO_TASK_METRICS_UPLOAD_INTERVAL_SECONDS",
       &TaskModuleSettings::metrics_upload_interval},
  };
  // Fractions convert exactly down to a microsecond: "0.25" gives 250 ms and "1e-3" gives 1 ms.
  // "0.0000004" is 0.4 microseconds, which leaves zero and is not an error.
  const struct {
    const char* text;
    Duration want;
  } good[] = {
      {"2", seconds(2)},
      {"0.25", milliseconds(250)},
      {" 1.5 ", milliseconds(1500)},
      {"+3.", seconds(3)},
      {".5", milliseconds(500)},
      {"1e-3", milliseconds(1)},
      {"0.000001", microseconds(1)},
      {"0.0000004", Duration::zero()},  // whole microseconds
  };
  // Several of these are numbers to strtod: "0x1p3" is hexadecimal for 8, and "nan" and "inf"
  // parse as well. "1e300" is a finite double but far too long for a Duration, so a range check is
  // needed besides the syntax check.
  const char* bad[] = {"", "abc", "1s", "1,5", "0x1p3", "+-1", "nan", "inf", "1e300"};
  ExpectEachReads(settings, good, bad);
}

TEST_F(TaskSettingsTest, SkipAndStopThresholdsTakeWholeSeconds) {
  const struct {
    const char* name;
    Duration TaskModuleSettings::*field;
  } settings[] = {
      {"TESSARO_TASK_FRAME_DELAY_SKIP_SECONDS", &TaskModuleSettings::frame_delay_skip},
      {"TESSARO_TASK_FRAME_DELAY_STOP_SECONDS", &TaskModuleSettings::frame_delay_stop},
  };
  // Zero is a valid threshold and gives a zero Duration.
  const struct {
    const char* text;
    Duration want;
  } good[] = {{"45", seconds(45)}, {" 600 ", seconds(600)}, {"0", Duration::zero()}};
  // "1.5" fails here but passes for the decimal settings. The last text is about 1e14 seconds, or
  // 1e20 microseconds, more than a signed 64-bit count can hold.
  const char* bad[] = {"", "1.5", "30s", "ten", "99999999999999"};
  ExpectEachReads(settings, good, bad);
}

// Unset and empty are different states: without the variable the global arguments are "-loglevel
// warning", with an empty value there are none. An empty text is therefore no error here, unlike
// for the numeric settings.
TEST_F(TaskSettingsTest, ArgumentListsReplaceTheDefaultWhenSetEvenToEmpty) {
  using Field = Words TaskModuleSettings::*;
  const struct {
    const char* name;
    Field field;
  } settings[] = {
      {"TESSARO_FFMPEG_GLOBAL_ARGS", &TaskModuleSettings::ffmpeg_global_args},
      {"TESSARO_FFMPEG_INPUT_ARGS", &TaskModuleSettings::ffmpeg_input_args},
      {"TESSARO_FFMPEG_OUTPUT_ARGS", &TaskModuleSettings::ffmpeg_output_args},
  };
  for (const auto& setting : settings) {
    {
      ScopedEnv env;
      env.Set(setting.name, "");
      EXPECT_THAT(ReadTaskSettings().*setting.field, IsEmpty()) << setting.name;
    }
    {
      ScopedEnv env;
      // The quotes group text and are then removed, so '2' arrives as the plain word 2.
      env.Set(setting.name, "-q:v '2'");
      EXPECT_THAT(ReadTaskSettings().*setting.field, ElementsAre("-q:v", "2")) << setting.name;
    }
    // The double quote is never closed. The message must carry the variable name, the reason given
    // by the splitter and the whole original text in single quotes.
    EXPECT_THAT(ReadErrorWith(setting.name, "-vf \"scale=640:-1"),
                AllOf(HasSubstr(setting.name), HasSubstr("No closing quotation"),
                      HasSubstr("'-vf \"scale=640:-1'")));
  }
}

TEST_F(TaskSettingsTest, CachedSettingsAreReadOnce) {
  const TaskModuleSettings& first = TaskSettings();
  // The new value is derived from the cached one so that the two differ whatever was cached first:
  // with 128 cached, the variable is set to 129.
  const int batch_size = first.annotations_upload_batch_size;
  ScopedEnv env;
  env.Set("TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", std::to_string(batch_size + 1));
  // The same address shows that no second object was made. The next check shows that the existing
  // one was not filled again.
  EXPECT_EQ(&TaskSettings(), &first);
  EXPECT_EQ(TaskSettings().annotations_upload_batch_size, batch_size);
}

TEST(ShellWordsTest, SplitsLikeAPosixShellWithoutRunningOne) {
  // Quoted and bare pieces that touch form one word, so a'b c'd"e f"g is the single word "ab cde
  // fg". A pair of quotes with nothing inside still makes a word, which is why '' "" gives two
  // empty ones while blanks alone give none.
  const struct {
    const char* text;
    Words want;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"-loglevel warning", {"-loglevel", "warning"}},
      {"  a \t b\nc  ", {"a", "b", "c"}},
      {"'two words' \"and two\"", {"two words", "and two"}},
      {"'' \"\"", {"", ""}},
      {"a'b c'd\"e f\"g", {"ab cde fg"}},
      // Single quotes keep backslashes and double quotes as they are.
      {"'a\\b \"c\"'", {"a\\b \"c\""}},
      {"'it'\\''s'", {"it's"}},
      // In double quotes a backslash escapes only $ ` " \ and newline.
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"\"\\$HOME \\` \\\\ \\a \\'\"", {"$HOME ` \\ \\a \\'"}},
      {"\"a\\\nb\"", {"ab"}},
      // Unquoted, a backslash keeps any next character; before a newline
      // it joins the lines.
      {"a\\ b \\'c\\' \\\"d\\\" \\\\", {"a b", "'c'", "\"d\"", "\\"}},
      {"a\\\nb", {"ab"}},
      {"a \\\n b", {"a", "b"}},
      {"-filter \"a\nb\"", {"-filter", "a\nb"}},
      // Nothing is expanded, substituted, globbed or treated as a comment
      // or an operator.
      {"$HOME ${X} $(id) `id` ~ *.jpg", {"$HOME", "${X}", "$(id)", "`id`", "~", "*.jpg"}},
      {"\"$(rm -rf /)\" '`reboot`'", {"$(rm -rf /)", "`reboot`"}},
      {"-x # not a comment", {"-x", "#", "not", "a", "comment"}},
      {"a;b|c&&d>e<f", {"a;b|c&&d>e<f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitShellWords(c.text), c.want) << c.text;
}

TEST(ShellWordsTest, RejectsUnterminatedQuotesAndTrailingBackslash) {
  // Inside single quotes a backslash is ordinary, so in 'it\'s' the second quote closes the first
  // and the last one opens a quote that never ends. In "abc\" the escaped double quote does not
  // close anything.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"'abc", "No closing quotation"},      {"a \"bc", "No closing quotation"},
      {"\"abc\\\"", "No closing quotation"}, {"'it\\'s'", "No closing quotation"},
      {"abc\\", "No escaped character"},
  };
  for (const auto& c : cases) {
    try {
      SplitShellWords(c.text);
      // ADD_FAILURE records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace tessaro_protocol
