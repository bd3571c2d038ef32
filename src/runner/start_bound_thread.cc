/*
 * Counts the calling thread's open scopes in a thread-local depth, so leaving an inner scope keeps
 * the mark.
 */
#include "runner/start_bound_thread.h"

namespace tessaro_protocol::internal {
namespace {
thread_local int start_bound_depth = 0;
}  // namespace

ScopedStartBoundThread::ScopedStartBoundThread() { ++start_bound_depth; }

ScopedStartBoundThread::~ScopedStartBoundThread() { --start_bound_depth; }

bool OnStartBoundThread() { return start_bound_depth > 0; }

}  // namespace tessaro_protocol::internal
