// The task id taken from an arbitrary item id: either ValueError, or the
// non-empty text after "task-" up to the next "-".
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "runner/task_registry.h"
#include "tessaro_protocol/common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string item_id(reinterpret_cast<const char*>(data), size);
  try {
    const std::string task_id = tessaro_protocol::internal::ExtractTaskIdFromRunnerItemId(item_id);
    tessaro_protocol::fuzz::Check(item_id.rfind("task-", 0) == 0,
                                  "a task id from an item id without task-");
    tessaro_protocol::fuzz::Check(!task_id.empty() && task_id.find('-') == std::string::npos,
                                  "an empty task id, or one holding a '-'");
    tessaro_protocol::fuzz::Check(item_id.compare(5, task_id.size(), task_id) == 0,
                                  "the task id is not the text after task-");
  } catch (const tessaro_protocol::ValueError&) {
  }
  return 0;
}
