// The notices of an auto-annotation task: annotations that record an event
// of the task (skipped frames, a failed prediction, frames without results,
// the task's end) in the same stream as its predicted annotations. A notice's
// data carries, in its metadata, the notice's name under kRunnerNoticeKey
// (and, for a failure, the error under "error"); a client that reads a
// task's annotations tells its progress from them.
#ifndef TESSARO_PROTOCOL_AUTO_ANNOTATION_NOTICES_H_
#define TESSARO_PROTOCOL_AUTO_ANNOTATION_NOTICES_H_

namespace tessaro_protocol {

inline constexpr char kRunnerNoticeKey[] = "runner_notice";

// The notices a task sends.
inline constexpr char kSkippingFramesNotice[] = "skipping-frames";
inline constexpr char kPredictFailureNotice[] = "predict-failure";
inline constexpr char kEmptyFramesNotice[] = "empty-frames";
inline constexpr char kTaskCompletedNotice[] = "task-completed";
inline constexpr char kTaskFailedNotice[] = "task-failed";

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_AUTO_ANNOTATION_NOTICES_H_
