// An example model that works on text: predict reverses each input's text
// and counts its characters, generate streams the words of the text one
// output at a time, stream echoes every chunk the client sends.
//
// Outputs (one Output per input, its input.id set to the input's id):
//   predict   data.text.raw   = the text reversed, by Unicode code point
//             data.int_value  = number of code points in the text
//   generate  one RunnerItemOutput per word (split at ASCII whitespace), in
//             order over all inputs, each with one Output whose
//             data.text.raw is the word
//   stream    one RunnerItemOutput per chunk, its Outputs carrying the
//             chunk's inputs' data unchanged
// An input without text gets an Output whose status is FAILURE, with a
// description naming the input; the response status is then FAILURE too,
// with the first such description. (The runner may split an item's inputs
// into batches and post one merged response, which keeps the first batch's
// response status: per-output statuses are what always arrive.) generate
// of such an item yields only that failure.
//
// Slow mode, for trying out cancellation: a text that starts with
// "sleep:<ms>" followed by whitespace (or nothing) makes predict wait <ms>
// milliseconds for that input and generate wait <ms> before each of its
// words. The prefix is not part of the text that is reversed, counted or
// split. A cancelled item stops waiting at once, and predict then fails
// with "cancelled". generate checks for a cancellation before every word,
// waiting or not, so a very long text stops as promptly.
//
// Threads: the model operations run on the runner's worker threads, several
// at once; they share only `cancellations_`, which guards itself.
#ifndef TESSARO_EXAMPLES_TEXT_MODEL_TEXT_MODEL_H_
#define TESSARO_EXAMPLES_TEXT_MODEL_TEXT_MODEL_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "item_cancellations.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace text_model {

using tessaro_protocol::Generator;
using tessaro_protocol::RunnerItem;
using tessaro_protocol::RunnerItemOutput;

// `utf8` with its code points in reverse order. Combining marks end up
// before their base character; a model that cares would reverse grapheme
// clusters instead.
std::string ReverseCodePoints(std::string_view utf8);

// The number of code points in `utf8` (bytes that do not start one are not
// counted).
size_t CountCodePoints(std::string_view utf8);

// The words of `text`: maximal runs of characters other than ASCII
// whitespace. The views point into `text`.
std::vector<std::string_view> SplitWords(std::string_view text);

// A text split into its slow-mode delay (zero without the prefix) and the
// rest.
struct SlowText {
  std::chrono::milliseconds delay{0};
  std::string_view text;
};
// Reads the "sleep:<ms>" prefix. A prefix whose number does not parse (or
// is negative) is not one: the text stays whole.
SlowText ParseSlowText(std::string_view text);

class TextModel : public tessaro_protocol::BaseRunner {
 public:
  // Registers the model's abort callback (process-wide; the last model
  // constructed owns it).
  explicit TextModel(tessaro_protocol::RunnerOptions options);
  ~TextModel() override;

  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status& status) override;
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override;
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override;
  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> request_iterator) override;

 private:
  // Shared with the abort callback, which may run after this model is gone.
  const std::shared_ptr<ItemCancellations> cancellations_;
};

}  // namespace text_model

#endif  // TESSARO_EXAMPLES_TEXT_MODEL_TEXT_MODEL_H_
