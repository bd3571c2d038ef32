// How the command-line tool shows what the local API holds: outputs, item
// states, runners and items as tables, task progress.
#ifndef TESSARO_TOOLS_CLI_OUTPUT_TEXT_H_
#define TESSARO_TOOLS_CLI_OUTPUT_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaro_local/local_api.pb.h"

namespace tessaro_cli {

// The lines that show one output message of a model: each output's text,
// then its concepts and regions; a status other than SUCCESS first, as
// "error: CODE: description (details)".
std::vector<std::string> OutputLines(const tessaro_grpc::RunnerItemOutput& output);

// The notice an annotation carries ("task-completed", ...), with its error
// if it has one; none for a predicted annotation.
std::optional<std::string> NoticeText(const tessaro_grpc::Annotation& annotation);

// "QUEUED", "RUNNING", ... ; "UNARY_UNARY" etc. are shown as
// "predict", "generate", "stream".
std::string StateName(tessaro_local::ItemState state);
std::string MethodName(tessaro_grpc::RunnerMethodType method);

// Runners and items as aligned text tables, newest items first.
std::string RunnersTable(const tessaro_local::ListRunnersResponse& runners, int64_t now_ms);
// The items waiting for each runner id, and for any runner.
std::string QueuesTable(const tessaro_local::ListRunnersResponse& runners);
std::string ItemsTable(const tessaro_local::ListItemsResponse& items);

// What an auto-annotation task has done so far, from what the API holds.
struct TaskProgress {
  int64_t frames_processed = 0;
  int64_t frames_dropped = 0;
  int64_t frames_skipped = 0;
  int64_t annotations = 0;  // predicted annotations, notices not counted
  uint64_t last_frame_ms = 0;
  // Set once the task sent its final notice.
  bool finished = false;
  bool failed = false;
  std::string error;  // of a failed task
  // Annotations per concept id, in first-seen order.
  std::vector<std::pair<std::string, int64_t>> by_concept;
};
// Adds a page of a task's annotations (or metrics) to `progress`: pages
// are read one after the other as the task goes on.
void AddAnnotations(const tessaro_local::ListAnnotationsResponse& annotations,
                    TaskProgress& progress);
void AddMetrics(const tessaro_local::ListTaskMetricsResponse& metrics, TaskProgress& progress);
// One line: a moving bar, then frames, annotations, drops, skips and the
// video time reached.
std::string ProgressLine(const TaskProgress& progress, int tick);

}  // namespace tessaro_cli

#endif  // TESSARO_TOOLS_CLI_OUTPUT_TEXT_H_
