// The threads that a runner's start() waits for before it returns: its
// workers, and the threads of the tasks they started. Model code runs on
// them, and a stop() it calls there must not wait for start() to return,
// which in turn waits for that very thread.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_START_BOUND_THREAD_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_START_BOUND_THREAD_H_

namespace tessaro_protocol::internal {

// Marks the calling thread as start-bound for the scope's life. Scopes may
// nest. Thread-safety: the mark is the calling thread's own.
class ScopedStartBoundThread {
 public:
  ScopedStartBoundThread();
  ~ScopedStartBoundThread();

  ScopedStartBoundThread(const ScopedStartBoundThread&) = delete;
  ScopedStartBoundThread& operator=(const ScopedStartBoundThread&) = delete;
};

// Whether the calling thread is inside a ScopedStartBoundThread.
bool OnStartBoundThread();

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_START_BOUND_THREAD_H_
