// The splitter of the TESSARO_FFMPEG_* settings on arbitrary text: it
// throws ValueError or gives words that, each single-quoted and joined with
// blanks, split back into the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auto_annotation/task_settings.h"
#include "fuzz_support.h"
#include "tessaro_protocol/common/errors.h"

namespace {

std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  try {
    words = tessaro_protocol::SplitShellWords(text);
  } catch (const tessaro_protocol::ValueError&) {
    return 0;
  }
  std::string joined;
  for (const std::string& word : words) joined += Quote(word) + " ";
  tessaro_protocol::fuzz::Check(tessaro_protocol::SplitShellWords(joined) == words,
                                "quoted words do not split back into themselves");
  return 0;
}
