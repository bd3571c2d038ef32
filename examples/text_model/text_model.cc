/*
 * Serves three text operations on top of a few pure string helpers. Predict and generate strip an
 * optional delay prefix, then reverse and count the text or yield it word by word; stream copies
 * data through. Both register the current item with the cancellation registry for as long as they
 * work, and the abort callback set in the constructor reaches them through it. Responses start as
 * successes, and Fail() downgrades both the output and the response.
 */
#include "text_model.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "tessaro_protocol/runner/cancellation.h"

namespace text_model {
namespace {

constexpr std::string_view kSleepPrefix = "sleep:";

// Continuation bytes have 10 as their top two bits. In the two bytes C3 A9, A9 & C0 is 80 and
// matches, while C3 & C0 is C0 and does not.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// These are all ASCII, so none can match a byte inside a multi-byte UTF-8 character, and splitting
// here never cuts one.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

RunnerItemOutput Failure(std::string description) {
  RunnerItemOutput out;
  auto* status = out.mutable_multi_output_response()->mutable_status();
  status->set_code(tessaro_grpc::FAILURE);
  status->set_description(std::move(description));
  return out;
}

RunnerItemOutput Success() {
  RunnerItemOutput out;
  out.mutable_multi_output_response()->mutable_status()->set_code(tessaro_grpc::SUCCESS);
  return out;
}

// The returned pointer belongs to `out` and must not be used after `out` is gone.
tessaro_grpc::Output* AddOutput(RunnerItemOutput& out, const tessaro_grpc::Input& input) {
  tessaro_grpc::Output* output = out.mutable_multi_output_response()->add_outputs();
  output->mutable_status()->set_code(tessaro_grpc::SUCCESS);
  output->mutable_input()->set_id(input.id());
  return output;
}

std::string InputName(const tessaro_grpc::Input& input) {
  return input.id().empty() ? std::string("an input without id") : "input '" + input.id() + "'";
}

std::string NoTextError(const tessaro_grpc::Input& input) {
  return InputName(input) + " has no text; the text model reads data.text.raw";
}

// Marks `output` failed and the whole response with it, unless an earlier
// failure already named itself there.
void Fail(RunnerItemOutput& out, tessaro_grpc::Output& output, const std::string& description) {
  output.mutable_status()->set_code(tessaro_grpc::FAILURE);
  output.mutable_status()->set_description(description);
  auto* status = out.mutable_multi_output_response()->mutable_status();
  if (status->code() != tessaro_grpc::FAILURE) {
    status->set_code(tessaro_grpc::FAILURE);
    status->set_description(description);
  }
}

}  // namespace

// Walks from the end, backing up over continuation bytes to each lead byte. For 61 C3 A9 it first
// appends C3 A9, then 61. Bytes within a code point keep their order, and the result has the
// input's length even for malformed text.
std::string ReverseCodePoints(std::string_view utf8) {
  std::string reversed;
  reversed.reserve(utf8.size());
  size_t end = utf8.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && IsContinuationByte(utf8[start])) --start;
    reversed.append(utf8.substr(start, end - start));
    end = start;
  }
  return reversed;
}

size_t CountCodePoints(std::string_view utf8) {
  size_t count = 0;
  for (char c : utf8) count += IsContinuationByte(c) ? 0 : 1;
  return count;
}

std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // Trailing whitespace leaves i equal to start at the end of the text; the check keeps that
    // from adding an empty word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// "sleep:250 hi there" gives 250 ms and "hi there"; "sleep:250" gives 250 ms and an empty text;
// "sleep:250ms" is returned whole with no delay. The result views the caller's bytes, so those
// must outlive it.
SlowText ParseSlowText(std::string_view text) {
  if (!text.starts_with(kSleepPrefix)) return {.text = text};
  const char* first = text.data() + kSleepPrefix.size();
  const char* last = text.data() + text.size();
  int64_t ms = 0;
  const auto [end, error] = std::from_chars(first, last, ms);
  // A number too large for 64 bits sets an error and so counts as ordinary text. `end` is compared
  // with `last` before it is dereferenced, since it may point just past the text.
  if (error != std::errc() || end == first || ms < 0 || (end != last && !IsSpace(*end))) {
    return {.text = text};
  }
  std::string_view rest = text.substr(end - text.data());
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  return {.delay = std::chrono::milliseconds(ms), .text = rest};
}

TextModel::TextModel(tessaro_protocol::RunnerOptions options)
    : BaseRunner(std::move(options)), cancellations_(std::make_shared<ItemCancellations>()) {
  // Runs on the library's abort pool; holds the registry, not the model.
  tessaro_protocol::register_item_abort_callback(
      [cancellations = cancellations_](const std::string& item_id) {
        cancellations->Cancel(item_id);
      });
}

// A worker may still run the model until start() has returned.
TextModel::~TextModel() { stop(); }

RunnerItemOutput TextModel::get_runner_item_output_for_status(const tessaro_grpc::Status& status) {
  RunnerItemOutput out;
  *out.mutable_multi_output_response()->mutable_status() = status;
  return out;
}

RunnerItemOutput TextModel::runner_item_predict(const RunnerItem& request) {
  // One scope covers the whole loop, so a cancellation during one input's wait is also seen by the
  // next wait. Outside a request the id is empty and the token is a private one.
  ItemCancellations::Scope scope =
      cancellations_->Begin(tessaro_protocol::get_item_id().value_or(""));
  RunnerItemOutput out = Success();
  for (const tessaro_grpc::Input& input : request.post_model_outputs_request().inputs()) {
    tessaro_grpc::Output* output = AddOutput(out, input);
    if (!input.data().has_text()) {
      Fail(out, *output, NoTextError(input));
      continue;
    }
    const SlowText slow = ParseSlowText(input.data().text().raw());
    // Waits add up over the inputs: delays of 1000 and 500 ms take 1500 ms in all. Without a delay
    // the token is not consulted.
    if (slow.delay.count() > 0 && !scope.token().SleepFor(slow.delay)) {
      // Replaces the response built so far, so the outputs of inputs already finished are dropped.
      return Failure("cancelled");
    }
    tessaro_grpc::Data* data = output->mutable_data();
    data->mutable_text()->set_raw(ReverseCodePoints(slow.text));
    data->set_int_value(static_cast<int64_t>(CountCodePoints(slow.text)));
  }
  return out;
}

Generator<RunnerItemOutput> TextModel::runner_item_generate(const RunnerItem& request) {
  // The body runs when the worker pulls the first output, on the worker
  // thread that knows the item's id.
  for (const tessaro_grpc::Input& input : request.post_model_outputs_request().inputs()) {
    // Every input is checked before the first word goes out; otherwise a missing text in a later
    // input would surface after words had already been sent.
    if (!input.data().has_text()) {
      RunnerItemOutput out = Success();
      Fail(out, *AddOutput(out, input), NoTextError(input));
      co_yield std::move(out);
      co_return;
    }
  }
  // The scope lives in the coroutine frame, so the item stays registered across each co_yield
  // until the generator finishes or is destroyed.
  ItemCancellations::Scope scope =
      cancellations_->Begin(tessaro_protocol::get_item_id().value_or(""));
  for (const tessaro_grpc::Input& input : request.post_model_outputs_request().inputs()) {
    const SlowText slow = ParseSlowText(input.data().text().raw());
    // The words are views into the request's text, so the request must stay alive while the
    // generator is suspended.
    for (std::string_view word : SplitWords(slow.text)) {
      // After a cancellation the library still drains this generator, so
      // it must end by itself rather than produce the rest.
      const bool go_on =
          slow.delay.count() > 0 ? scope.token().SleepFor(slow.delay) : !scope.token().cancelled();
      // Ends without a failure output; the words already yielded stand.
      if (!go_on) co_return;
      RunnerItemOutput out = Success();
      AddOutput(out, input)->mutable_data()->mutable_text()->set_raw(std::string(word));
      co_yield std::move(out);
    }
  }
}

// Copies each input's data without looking at it: an input without text succeeds here, and a
// "sleep:" prefix is echoed with no wait. The loop ends when the request generator has no more
// chunks.
Generator<RunnerItemOutput> TextModel::runner_item_stream(Generator<RunnerItem> request_iterator) {
  while (std::optional<RunnerItem> chunk = request_iterator.next()) {
    RunnerItemOutput out = Success();
    for (const tessaro_grpc::Input& input : chunk->post_model_outputs_request().inputs()) {
      *AddOutput(out, input)->mutable_data() = input.data();
    }
    co_yield std::move(out);
  }
}

}  // namespace text_model
