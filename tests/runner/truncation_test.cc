/*
 * Checks how a runner output that is too large to send is reduced, and the two UTF-8 helpers that
 * find where a text may be cut. The tests build an output, usually pad it to an exact serialized
 * size around the limit, run the truncation on it in place and inspect what is left. Together they
 * cover the stages of the reduction: long texts are cut in proportion and binary payloads cleared,
 * then whole outputs lose their content from the end, and as a last resort the result becomes an
 * error.
 */
#include "runner/truncation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runner/constants.h"
#include "support/log_capture.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_grpc::RunnerItemOutput;
using tessaro_protocol::testing::LogCapture;

// The log texts expected below spell this limit out as 134217728 bytes, which is 128 * 1024 *
// 1024.
constexpr int64_t kLimit = kMaxRunnerResponseSize;
const std::string kMarker = kTruncationMarker;

tessaro_protocol::logging::Logger& Log() { return tessaro_protocol::logging::GetLogger(); }

// An empty text leaves the data field unset, so a caller can fill in other content. The returned
// pointer belongs to result.
tessaro_grpc::Output* AddOutput(RunnerItemOutput& result, std::string text) {
  auto* output = result.mutable_multi_output_response()->add_outputs();
  if (!text.empty()) output->mutable_data()->mutable_text()->set_raw(std::move(text));
  return output;
}

// Pads `result` with an untouched field (bytes_value) of its last output
// until its serialized size is exactly `size`.
void PadTo(RunnerItemOutput& result, int64_t size) {
  // The padding goes into an additional output at the end, so the indexes of the outputs added
  // before stay valid. The result must be smaller than the wanted size when this is called.
  auto* pad =
      result.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_bytes_value();
  // Growing the payload can also lengthen the size prefixes of the messages around it, so the
  // first pass may overshoot by a few bytes. The next passes take off the difference, and once the
  // size matches they change nothing.
  for (int i = 0; i < 4; ++i) {
    int64_t now = static_cast<int64_t>(result.ByteSizeLong());
    pad->resize(pad->size() + (size - now));
  }
  ASSERT_EQ(static_cast<int64_t>(result.ByteSizeLong()), size);
}

// The share a cut field should keep, without the marker that is appended to it. If the output is
// twice the target size, a field of 8000 bytes keeps 8000 * 0.5 * 0.9 = 3600, while one of 200
// would come to 90 and is raised to 100.
int64_t ExpectedKept(int64_t field_size, int64_t current_size) {
  double ratio = static_cast<double>(kTruncationTargetSize) / static_cast<double>(current_size);
  return std::max<int64_t>(100, static_cast<int64_t>(field_size * ratio * 0.9));
}

TEST(TruncationTest, OutputsWithinTheLimitOrWithoutAResponsePassUntouched) {
  RunnerItemOutput empty;
  EXPECT_EQ(Truncation::kUnchanged, TruncateRunnerItemOutput(empty, Log()));

  RunnerItemOutput at_limit;
  AddOutput(at_limit, std::string(5000, 'x'));
  // Exactly at the limit still counts as fitting; the next test adds the one byte that does not.
  PadTo(at_limit, kLimit);
  EXPECT_EQ(Truncation::kUnchanged, TruncateRunnerItemOutput(at_limit, Log()));
  EXPECT_EQ(at_limit.multi_output_response().outputs(0).data().text().raw().size(), 5000u);
  EXPECT_EQ(static_cast<int64_t>(at_limit.ByteSizeLong()), kLimit);
}

TEST(TruncationTest, OneByteOverCutsTheTextInProportionAndMarksTheResponse) {
  LogCapture logs;
  RunnerItemOutput result;
  const int64_t text_size = 2 * 1000 * 1000;
  AddOutput(result, std::string(text_size, 'a'));
  PadTo(result, kLimit + 1);

  EXPECT_EQ(Truncation::kTruncated, TruncateRunnerItemOutput(result, Log()));
  const std::string& text = result.multi_output_response().outputs(0).data().text().raw();
  const int64_t kept = ExpectedKept(text_size, kLimit + 1);
  EXPECT_EQ(static_cast<int64_t>(text.size()), kept + static_cast<int64_t>(kMarker.size()));
  EXPECT_EQ(text.substr(text.size() - kMarker.size()), kMarker);

  // Copied and not referenced, because the status is cleared from the result below to measure the
  // size without it.
  const tessaro_grpc::Status status = result.multi_output_response().status();
  EXPECT_EQ(status.code(), tessaro_grpc::SUCCESS);
  EXPECT_EQ(status.description(), "Success (output truncated to fit size limit)");
  // The final size is measured before the status is written.
  result.mutable_multi_output_response()->clear_status();
  const int64_t final_size = static_cast<int64_t>(result.ByteSizeLong());
  EXPECT_EQ(status.details(), "Original size: 134217729 bytes, truncated to: " +
                                  std::to_string(final_size) + " bytes");
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kWarning,
                            "Runner response size (134217729 bytes) exceeds maximum allowed size "
                            "(134217728 bytes). Truncating data to fit."));
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kInfo,
                            "Successfully truncated response from 134217729 to "));
}

// The threshold from both sides: 1000 bytes is the longest text left whole, and 1001 is the
// shortest that gets cut and marked.
TEST(TruncationTest, TextsOfAtMostAThousandBytesAreNeverCut) {
  for (int64_t size : {1000, 1001}) {
    RunnerItemOutput result;
    AddOutput(result, std::string(size, 'b'));
    PadTo(result, kLimit + 10);
    EXPECT_EQ(Truncation::kTruncated, TruncateRunnerItemOutput(result, Log()));
    const std::string& text = result.multi_output_response().outputs(0).data().text().raw();
    if (size == 1000) {
      EXPECT_EQ(text, std::string(1000, 'b'));
    } else {
      EXPECT_EQ(static_cast<int64_t>(text.size()),
                ExpectedKept(1001, kLimit + 10) + static_cast<int64_t>(kMarker.size()));
    }
  }
}

// Sizes are bytes, so the cut is too: a text of 3-byte characters is cut to
// its byte share, on a character boundary, and the output fits.
TEST(TruncationTest, MultiByteTextIsCutByBytesOnACharacterBoundary) {
  RunnerItemOutput result;
  std::string euros;
  euros.reserve(150 * 1000 * 1000);
  while (euros.size() < 150 * 1000 * 1000) euros += "\xE2\x82\xAC";  // U+20AC, 3 bytes
  const int64_t text_size = static_cast<int64_t>(euros.size());
  AddOutput(result, std::move(euros));
  const int64_t original = static_cast<int64_t>(result.ByteSizeLong());

  EXPECT_EQ(Truncation::kTruncated, TruncateRunnerItemOutput(result, Log()));
  EXPECT_LE(static_cast<int64_t>(result.ByteSizeLong()), kLimit);
  const std::string& text = result.multi_output_response().outputs(0).data().text().raw();
  // What is left without the marker must be a multiple of 3, at most the computed share and less
  // than 3 bytes below it. Exactly one length meets all three conditions, so the cut may give up
  // no more than a partial character.
  const int64_t kept = static_cast<int64_t>(text.size() - kMarker.size());
  EXPECT_EQ(kept % 3, 0);
  EXPECT_LE(kept, ExpectedKept(text_size, original));
  EXPECT_GT(kept, ExpectedKept(text_size, original) - 3);
  EXPECT_EQ(text.substr(0, 3), "\xE2\x82\xAC");
}

// The lower bound counts characters and not bytes. Even with a target as large as the limit, the
// share would be 1200 / 3 * 0.9 = 360 bytes, or 90 emoji; the bound raises that to 100 emoji,
// which are 400 bytes.
TEST(TruncationTest, ACutKeepsAtLeastAHundredCharacters) {
  std::string emoji;
  for (int i = 0; i < 300; ++i) emoji += "\xF0\x9F\x98\x80";  // 4 bytes each
  RunnerItemOutput result;
  AddOutput(result, emoji);  // 1200 bytes, far over its share
  PadTo(result, 3 * kLimit);
  EXPECT_EQ(Truncation::kTruncated, TruncateRunnerItemOutput(result, Log()));
  const auto& outputs = result.multi_output_response().outputs();
  EXPECT_EQ(outputs[0].data().text().raw(), emoji.substr(0, 400) + kMarker);
}

// Texts of at most 1000 bytes are never cut, so many small outputs are
// handled by removing the content of outputs from the end.
TEST(TruncationTest, ManySmallOutputsLoseTheirContentFromTheEnd) {
  LogCapture logs;
  RunnerItemOutput result;
  // 200000 texts of 700 bytes make 140000000 bytes, which is over the limit although no single
  // text is long enough to be cut.
  const int count = 200000;
  for (int i = 0; i < count; ++i) {
    AddOutput(result, std::string(700, 'm'))->set_id("out-" + std::to_string(i));
  }
  ASSERT_GT(static_cast<int64_t>(result.ByteSizeLong()), kLimit);

  EXPECT_EQ(Truncation::kTruncated, TruncateRunnerItemOutput(result, Log()));
  EXPECT_LE(static_cast<int64_t>(result.ByteSizeLong()), kLimit);
  const auto& response = result.multi_output_response();
  // An output that loses its content keeps its place and its id, so the number of outputs does not
  // change. The first output is untouched, as the removal starts at the end and stops before it
  // gets there.
  ASSERT_EQ(response.outputs_size(), count);
  EXPECT_EQ(response.outputs(0).data().text().raw(), std::string(700, 'm'));
  EXPECT_FALSE(response.outputs(0).has_status());
  const auto& last = response.outputs(count - 1);
  EXPECT_EQ(last.id(), "out-" + std::to_string(count - 1));
  EXPECT_FALSE(last.has_data());
  EXPECT_EQ(last.status().code(), tessaro_grpc::FAILURE);
  EXPECT_EQ(last.status().description(), "Output removed due to size limit");
  EXPECT_EQ(response.status().description(), "Success (output truncated to fit size limit)");
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kWarning, "Removed the content of "));
}

TEST(TruncationTest, AnOutputThatCannotFitBecomesAnErrorThatSaysWhy) {
  LogCapture logs;
  RunnerItemOutput result;
  // Ids are kept when content is removed; one this large cannot fit.
  AddOutput(result, std::string(5000, 'x'))->set_id(std::string(kLimit, 'i'));
  // Taken before the call, which replaces the content; the error text has to quote this size.
  const size_t original = result.ByteSizeLong();
  EXPECT_EQ(Truncation::kTooLarge, TruncateRunnerItemOutput(result, Log()));
  // So small a result shows that the huge id went too, and that the error does not carry any of
  // the original along.
  EXPECT_LT(result.ByteSizeLong(), 1000u);
  const auto& status = result.multi_output_response().status();
  EXPECT_EQ(status.code(), tessaro_grpc::FAILURE);
  EXPECT_EQ(status.description(), "Output too large to send");
  EXPECT_EQ(status.details(), "Runner response size (" + std::to_string(original) +
                                  " bytes) could not be truncated below maximum allowed size "
                                  "(134217728 bytes)");
  // The success line must not appear when the outcome is an error.
  EXPECT_FALSE(logs.Contains(tessaro_protocol::logging::Level::kInfo, "Successfully truncated"));
}

// One output mixes text, an image and audio. The text is shortened, but the binary fields are
// emptied altogether, since part of an encoded file is of no use. The output is then marked as
// failed even though its text is still there.
TEST(TruncationTest, TextIsCutAndBinaryPayloadsClearedWithTheOutputMarkedFailed) {
  RunnerItemOutput result;
  auto* output = AddOutput(result, std::string(3000000, 'c'));
  output->mutable_data()->mutable_image()->set_base64(std::string(1000000, '\x01'));
  output->mutable_data()->mutable_image()->set_url("https://example.com/a.jpg");
  output->mutable_data()->mutable_audio()->set_base64(std::string(1000, '\x02'));
  PadTo(result, kLimit + 100);

  EXPECT_EQ(Truncation::kTruncated, TruncateRunnerItemOutput(result, Log()));
  const auto& data = result.multi_output_response().outputs(0).data();
  EXPECT_LT(data.text().raw().size(), 3000000u);
  EXPECT_TRUE(data.image().base64().empty());
  // The URL is not payload, so it survives next to the cleared image bytes.
  EXPECT_EQ(data.image().url(), "https://example.com/a.jpg");
  EXPECT_TRUE(data.audio().base64().empty());
  const auto& status = result.multi_output_response().outputs(0).status();
  EXPECT_EQ(status.code(), tessaro_grpc::FAILURE);
  EXPECT_EQ(status.description(), "Binary data cleared due to size limit");
  EXPECT_EQ(status.details(),
            "Image/audio/video data was removed because response exceeded size limit");
}

TEST(TruncationTest, LaterOutputsAreUntouchedOnceTheTargetIsReached) {
  RunnerItemOutput result;
  AddOutput(result, std::string(kLimit, 'd'));
  auto* second = AddOutput(result, std::string(5000, 'e'));
  second->mutable_data()->mutable_image()->set_base64("jpeg");
  EXPECT_EQ(Truncation::kTruncated, TruncateRunnerItemOutput(result, Log()));
  EXPECT_LE(static_cast<int64_t>(result.ByteSizeLong()), kTruncationTargetSize);
  const auto& kept = result.multi_output_response().outputs(1);
  EXPECT_EQ(kept.data().text().raw(), std::string(5000, 'e'));
  EXPECT_EQ(kept.data().image().base64(), "jpeg");
  EXPECT_FALSE(kept.has_status());
}

TEST(TruncationTest, LongPartsAreCutToo) {
  RunnerItemOutput result;
  // The empty text leaves the output without a text field, so the parts are the only strings that
  // can be cut.
  auto* output = AddOutput(result, "");
  output->mutable_data()->add_parts()->mutable_data()->set_string_value(std::string(500, 'p'));
  output->mutable_data()->add_parts()->mutable_data()->set_string_value(std::string(8000, 'q'));
  PadTo(result, kLimit + 1);
  EXPECT_EQ(Truncation::kTruncated, TruncateRunnerItemOutput(result, Log()));
  const auto& parts = result.multi_output_response().outputs(0).data().parts();
  EXPECT_EQ(parts[0].data().string_value().size(), 500u);
  // Parts follow the same rule as the main text: 500 bytes are left alone, while 8000 are reduced
  // to their share plus the marker.
  EXPECT_EQ(parts[1].data().string_value().size(), ExpectedKept(8000, kLimit + 1) + kMarker.size());
}

// Here n counts characters and the result is in bytes, so a euro sign followed by a letter gives 3
// for n = 1. An n beyond the end gives the whole length, as with "abc" and 5.
TEST(TruncationTest, Utf8PrefixNeverSplitsACharacterEvenInInvalidText) {
  struct Case {
    std::string text;
    size_t n;
    size_t bytes;
  };
  // Several literals are split in two because the letters a to d are hex digits and would
  // otherwise be read as part of the \x escape before them.
  for (const Case& c : {Case{"abc", 2, 2}, Case{"abc", 5, 3},
                        Case{"\xE2\x82\xAC"
                             "a",
                             1, 3},
                        Case{"\xF0\x9F\x98\x80"
                             "b",
                             1, 4},  // 4-byte emoji
                        Case{"\xFF\xFE"
                             "c",
                             2, 2},  // stray bytes count one each
                        Case{"\x82\x82"
                             "d",
                             1, 2},                 // leading continuation bytes
                        Case{"\xE2\x82", 1, 2}}) {  // truncated sequence
    EXPECT_EQ(Utf8PrefixBytes(c.text, c.n), c.bytes) << c.text;
  }
}

// Here the limit is in bytes. Two euro signs cut at 4 would split the second, so the boundary
// moves back to 3; a single one cut at 2 moves back to 0 and keeps nothing.
TEST(TruncationTest, ByteBoundaryBacksOffToTheStartOfACharacter) {
  struct Case {
    std::string text;
    size_t max_bytes;
    size_t boundary;
  };
  const std::string euro = "\xE2\x82\xAC";
  // In the last case byte 8 is one of ten continuation bytes, and the nearest other byte is the
  // "a" at 0. That is further back than a UTF-8 character is long, so the limit is used as it
  // stands.
  for (const Case& c :
       {Case{"abc", 2, 2}, Case{"abc", 9, 3}, Case{euro + euro, 4, 3}, Case{euro + euro, 3, 3},
        Case{euro, 2, 0}, Case{"a" + std::string(10, '\x80'), 8, 8}}) {  // not UTF-8: cut anyway
    EXPECT_EQ(Utf8BoundaryAtOrBefore(c.text, c.max_bytes), c.boundary) << c.text;
  }
}

}  // namespace
}  // namespace tessaro_protocol::internal
