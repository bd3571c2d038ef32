/*
 * Keeps one lazily created, process-wide thread pool for read-ahead tasks, with a mutex guarding
 * its creation, replacement and shutdown.
 */
#include "runner/buffered_stream.h"

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tessaro_protocol {
namespace {

Mutex pool_lock;
// The holder is never deleted, so it stays valid while static destructors run.
std::shared_ptr<ThreadPool>* pool TESSARO_PT_GUARDED_BY(pool_lock) =
    new std::shared_ptr<ThreadPool>();

}  // namespace

std::shared_ptr<ThreadPool> BufferedStreamPool::Executor() {
  MutexLock lock(&pool_lock);
  if (!*pool || (*pool)->is_shutdown()) {
    *pool = std::make_shared<ThreadPool>(kBufferedStreamThreadPoolSize, "BufferedStream");
  }
  return *pool;
}

void BufferedStreamPool::ShutdownExecutor() {
  MutexLock lock(&pool_lock);
  if (*pool && !(*pool)->is_shutdown()) {
    (*pool)->Shutdown(/*wait=*/true);
    pool->reset();
  }
}

}  // namespace tessaro_protocol
