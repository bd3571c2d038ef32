// The runner's side of cancellation: the item id of the serving thread, the
// abort path every cancellation takes, and the ring of recently aborted ids.
// The model's side is in tessaro_protocol/runner/cancellation.h.
//
// Thread-safety: every function may be called from any thread.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_ABORT_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_ABORT_H_

#include <memory>
#include <optional>
#include <string>

#include "common/thread_pool.h"
#include "runner/task_registry.h"
#include "tessaro_protocol/runner/cancellation.h"

namespace tessaro_protocol::internal {

// Size of the ring of recently aborted ids.
inline constexpr size_t kRecentlyAbortedCapacity = 1000;

// Sets the calling thread's item id (nullopt clears it). Used by the loop
// around each work item.
void SetItemId(std::optional<std::string> item_id);

// The callback installed until the model registers its own: logs that the
// item was cancelled.
void DefaultAbortCallback(const std::string& item_id);

// The abort pool, created on first use.
std::shared_ptr<ThreadPool> AbortExecutor();

// Aborts `item_id` once: ignores an empty id, and an ordinary id when no
// callback is set; skips an id among the recently aborted; otherwise
// records it and hands the abort to the pool. For a "task-" id the abort
// also stops the matching task of `tasks` (may be null). Returns at once.
void TriggerAbort(std::shared_ptr<TaskRegistry> tasks, const std::string& item_id);

// Whether `item_id` is among the recently aborted ids.
bool IsRecentlyAborted(const std::string& item_id);

// Empties the ring and restores the default callback. Tests only.
void ResetAbortStateForTesting();

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_ABORT_H_
