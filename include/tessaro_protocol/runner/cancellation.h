// Item context and abort callbacks.
//
// A model that forwards work elsewhere needs the id of the item it serves
// (get_item_id()) and a way to stop that work when the item is cancelled
// (register_item_abort_callback()). Every cancellation reaches the model
// through one abort path: it records the id in a ring of the 1000 most
// recently aborted ids (so an id is aborted at most once while it is among
// them) and runs the abort on a pool of 4 threads named "abort-…", so that a
// storm of cancellations neither blocks the caller nor spawns threads
// without bound.
//
// Thread-safety: every function may be called from any thread. The item id
// is per thread; the callback, the abort pool and the ring are process-wide,
// each behind its own lock, and no lock is held while a callback runs.
#ifndef TESSARO_PROTOCOL_RUNNER_CANCELLATION_H_
#define TESSARO_PROTOCOL_RUNNER_CANCELLATION_H_

#include <functional>
#include <optional>
#include <string>

namespace tessaro_protocol {

// Called with the id of a cancelled item, on an abort pool thread. Must be
// safe to call from any thread and idempotent.
using AbortCallback = std::function<void(const std::string& item_id)>;

// Get the current Tessaro item ID: the id of the work item that the calling
// thread serves, nullopt outside a request. Meant as the request identifier
// towards an external inference server, so that the abort callback can name
// the same request later.
std::optional<std::string> get_item_id();

// Installs the model's abort callback, replacing the previous one. Register
// once, during model initialisation. An empty function means "none": then
// only "task-" ids are recorded and acted on.
void register_item_abort_callback(AbortCallback callback);

// Shuts the abort pool down without waiting (queued aborts still run); the
// next abort creates a new pool. A second call does nothing.
void shutdown_abort_executor();

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_CANCELLATION_H_
