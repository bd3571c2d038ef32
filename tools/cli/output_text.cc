/*
 * Turns the local API's messages into the text the tool prints, without doing any output itself.
 * OutputLines() and NoticeText() word single messages, while the table functions build rows of
 * strings, header first, and leave the alignment to Table(). Task progress works in two stages:
 * AddMetrics() and AddAnnotations() add responses to a TaskProgress that the caller keeps, and
 * ProgressLine() formats it. Both add to what is already there, so handing them the same response
 * twice counts it twice.
 */
#include "output_text.h"

#include <algorithm>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "tessaro_protocol/auto_annotation/notices.h"

namespace tessaro_cli {
namespace {

// Falls back to the id when the concept has no name, so the value is not left without a label.
std::string ConceptText(const tessaro_grpc::Concept& concept_) {
  const std::string& name = concept_.name().empty() ? concept_.id() : concept_.name();
  return fmt::format("{} {:.3f}", name, concept_.value());
}

// Columns padded to their widest cell.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; the widths only grow, and new columns start at 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces separate columns: in a column whose widest cell has 6 bytes, "ITEM" is followed
      // by 6 - 4 + 2 = 4 spaces. The last cell of a row gets no padding, so lines have no trailing
      // blanks from it. Widths count bytes, not displayed characters.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// A time of 0 or less means there is none and gives "-". A time ahead of now_ms is clamped to
// "0.0s ago"; with now 10000 and then 7500 the result is "2.5s ago".
std::string Ago(int64_t now_ms, int64_t then_ms) {
  if (then_ms <= 0) return "-";
  return fmt::format("{:.1f}s ago", std::max<int64_t>(0, now_ms - then_ms) / 1000.0);
}

std::string Millis(int64_t from_ms, int64_t to_ms) {
  // An item without a finish time thus shows "-" rather than a large negative number.
  if (from_ms <= 0 || to_ms <= 0) return "-";
  return fmt::format("{} ms", to_ms - from_ms);
}

}  // namespace

std::vector<std::string> OutputLines(const tessaro_grpc::RunnerItemOutput& output) {
  std::vector<std::string> lines;
  const tessaro_grpc::MultiOutputResponse& response = output.multi_output_response();
  const tessaro_grpc::Status& status = response.status();
  // An unspecified code is what an unset status reads as, so it is not taken for an error. After a
  // real error the outputs are still listed below it.
  if (status.code() != tessaro_grpc::SUCCESS &&
      status.code() != tessaro_grpc::STATUS_CODE_UNSPECIFIED) {
    std::string line = fmt::format("error: {}: {}", tessaro_grpc::StatusCode_Name(status.code()),
                                   status.description());
    if (!status.details().empty()) line += " (" + status.details() + ")";
    lines.push_back(line);
  }
  for (const tessaro_grpc::Output& out : response.outputs()) {
    const tessaro_grpc::Data& data = out.data();
    if (data.has_text()) lines.push_back(data.text().raw());
    // A zero cannot be told from a value that was not set, so it is not printed.
    if (data.int_value() != 0) lines.push_back(fmt::format("  int_value {}", data.int_value()));
    for (const tessaro_grpc::Concept& concept_ : data.concepts()) {
      lines.push_back("  concept " + ConceptText(concept_));
    }
    for (const tessaro_grpc::Region& region : data.regions()) {
      // Concepts and box share one line per region; a region with neither still gets its bare
      // "region" line.
      std::string line = "  region";
      for (const tessaro_grpc::Concept& concept_ : region.data().concepts()) {
        line += " " + ConceptText(concept_);
      }
      if (region.region_info().has_bounding_box()) {
        const tessaro_grpc::BoundingBox& box = region.region_info().bounding_box();
        line += fmt::format(" box [top {:.3f}, left {:.3f}, bottom {:.3f}, right {:.3f}]",
                            box.top_row(), box.left_col(), box.bottom_row(), box.right_col());
      }
      lines.push_back(line);
    }
    if (data.has_metadata() && data.metadata().fields_size() > 0) {
      std::string json;
      (void)google::protobuf::util::MessageToJsonString(data.metadata(), &json);
      lines.push_back("  metadata " + json);
    }
    // Each output has a status of its own, apart from the response's, and it is reported after
    // that output's data.
    const tessaro_grpc::Status& output_status = out.status();
    if (output_status.code() != tessaro_grpc::SUCCESS &&
        output_status.code() != tessaro_grpc::STATUS_CODE_UNSPECIFIED) {
      lines.push_back(fmt::format("  error: {}: {}",
                                  tessaro_grpc::StatusCode_Name(output_status.code()),
                                  output_status.description()));
    }
  }
  return lines;
}

namespace {

// The name of the notice that `annotation` is, if it is one.
std::optional<std::string> NoticeOf(const tessaro_grpc::Annotation& annotation) {
  const auto& fields = annotation.data().metadata().fields();
  auto it = fields.find(tessaro_protocol::kRunnerNoticeKey);
  if (it == fields.end()) return std::nullopt;
  // A value that is not a string reads as empty here, yet the annotation still counts as a notice
  // because the key is present.
  return it->second.string_value();
}

}  // namespace

// Gives the notice's name, followed by ": " and the error text when the metadata has an "error"
// field.
std::optional<std::string> NoticeText(const tessaro_grpc::Annotation& annotation) {
  std::optional<std::string> notice = NoticeOf(annotation);
  if (!notice) return std::nullopt;
  const auto& fields = annotation.data().metadata().fields();
  auto it = fields.find("error");
  if (it != fields.end()) *notice += ": " + it->second.string_value();
  return notice;
}

std::string StateName(tessaro_local::ItemState state) {
  return tessaro_local::ItemState_Name(state);
}

std::string MethodName(tessaro_grpc::RunnerMethodType method) {
  switch (method) {
    case tessaro_grpc::UNARY_UNARY:
      return "predict";
    case tessaro_grpc::UNARY_STREAMING:
      return "generate";
    case tessaro_grpc::STREAMING_STREAMING:
      return "stream";
    default:
      // Other known methods show their enum name; protobuf gives an empty string for a number the
      // enum does not define.
      return tessaro_grpc::RunnerMethodType_Name(method);
  }
}

std::string RunnersTable(const tessaro_local::ListRunnersResponse& runners, int64_t now_ms) {
  std::vector<std::vector<std::string>> rows = {
      {"RUNNER", "REPLICA", "NODEPOOL", "CLUSTER", "WORK CALLS", "CONTROL", "LAST SEEN"}};
  for (const tessaro_local::RunnerInfo& r : runners.runners()) {
    rows.push_back({r.runner_id(), r.runner_replica_id(), r.nodepool_id(), r.compute_cluster_id(),
                    std::to_string(r.open_work_calls()), r.control_connected() ? "yes" : "no",
                    Ago(now_ms, r.last_seen_ms())});
  }
  return Table(rows);
}

std::string QueuesTable(const tessaro_local::ListRunnersResponse& runners) {
  std::vector<std::vector<std::string>> rows = {{"FOR RUNNER", "QUEUED", "SERVED"}};
  for (const tessaro_local::RunnerQueue& q : runners.queues()) {
    // An empty runner id marks the queue of items that are not bound to one runner.
    rows.push_back({q.runner_id().empty() ? "(any)" : q.runner_id(), std::to_string(q.queued()),
                    q.served() ? "yes" : "no runner connected"});
  }
  return Table(rows);
}

std::string ItemsTable(const tessaro_local::ListItemsResponse& items) {
  std::vector<std::vector<std::string>> rows = {
      {"ITEM", "KIND", "STATE", "RUNNER", "OUTPUTS", "LATENCY", "ERROR"}};
  for (const tessaro_local::ItemInfo& item : items.items()) {
    // A task id takes precedence over the method, so an item belonging to a task is listed as
    // "annotate" whichever method it runs.
    const std::string kind = item.task_id().empty() ? MethodName(item.method_type()) : "annotate";
    // A queued item shows the runner it waits for.
    const std::string runner = !item.runner_id().empty() || item.for_runner_id().empty()
                                   ? item.runner_id()
                                   : "(for " + item.for_runner_id() + ")";
    rows.push_back({item.item_id(), kind, StateName(item.state()), runner,
                    std::to_string(item.output_count()),
                    Millis(item.submitted_at_ms(), item.finished_at_ms()), item.error()});
  }
  return Table(rows);
}

void AddMetrics(const tessaro_local::ListTaskMetricsResponse& metrics, TaskProgress& progress) {
  for (const tessaro_grpc::RunnerReplicaTaskMetrics& m : metrics.metrics()) {
    progress.frames_processed += static_cast<int64_t>(m.frames_processed());
    progress.frames_dropped += static_cast<int64_t>(m.frames_dropped());
    progress.frames_skipped += static_cast<int64_t>(m.frames_skipped());
  }
}

void AddAnnotations(const tessaro_local::ListAnnotationsResponse& annotations,
                    TaskProgress& progress) {
  for (const tessaro_grpc::Annotation& a : annotations.annotations()) {
    for (const auto& frame : a.data().frames()) {
      // Done before the notice check, so a notice's frame times move the position forward as well.
      // Taking the maximum keeps the position from going back when annotations arrive out of time
      // order.
      progress.last_frame_ms =
          std::max<uint64_t>(progress.last_frame_ms, frame.frame_info().time());
    }
    if (std::optional<std::string> notice = NoticeOf(a)) {
      if (*notice == tessaro_protocol::kTaskCompletedNotice) progress.finished = true;
      if (*notice == tessaro_protocol::kTaskFailedNotice) {
        // A failure also sets `finished`, so a caller waiting for the end needs to test only that
        // flag and can then look at `failed`.
        progress.finished = true;
        progress.failed = true;
        const auto& fields = a.data().metadata().fields();
        auto it = fields.find("error");
        if (it != fields.end()) progress.error = it->second.string_value();
      }
      // Notices are not counted as annotations, nor are their concepts.
      continue;
    }
    ++progress.annotations;
    for (const auto& frame : a.data().frames()) {
      for (const auto& region : frame.data().regions()) {
        for (const auto& concept_ : region.data().concepts()) {
          // Concepts are matched by id, and new ones are appended, which keeps them in order of
          // first appearance. The count is per region: one annotation with two regions of the same
          // concept adds 1 to `annotations` but 2 here.
          auto it = std::find_if(progress.by_concept.begin(), progress.by_concept.end(),
                                 [&](const auto& e) { return e.first == concept_.id(); });
          if (it == progress.by_concept.end()) {
            progress.by_concept.emplace_back(concept_.id(), 1);
          } else {
            ++it->second;
          }
        }
      }
    }
  }
}

std::string ProgressLine(const TaskProgress& progress, int tick) {
  // The length of a video is not known here; the bar shows that work goes
  // on, the figures how far it got.
  constexpr int kWidth = 20;
  std::string bar(kWidth, ' ');
  if (progress.finished) {
    bar.assign(kWidth, '#');
  } else {
    // The mark runs to the right end and back, with a period of 2 * 20 - 2 = 38 ticks so that
    // neither end is shown twice in a row. Tick 19 puts it at index 19, tick 20 at 38 - 20 = 18,
    // tick 37 at 1 and tick 38 at 0 again. `tick` must not be negative, or the index would be too.
    const int at = tick % (2 * kWidth - 2);
    bar[at < kWidth ? at : 2 * kWidth - 2 - at] = '#';
  }
  return fmt::format("[{}] frames {} | annotations {} | dropped {} | skipped {} | at {:.1f}s", bar,
                     progress.frames_processed, progress.annotations, progress.frames_dropped,
                     progress.frames_skipped, progress.last_frame_ms / 1000.0);
}

}  // namespace tessaro_cli
