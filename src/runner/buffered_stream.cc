#include "runner/buffered_stream.h"

namespace tessaro_protocol {
namespace {

std::mutex pool_lock;
std::shared_ptr<ThreadPool>* pool = new std::shared_ptr<ThreadPool>();  // guarded by pool_lock

}  // namespace

std::shared_ptr<ThreadPool> BufferedStreamPool::get_executor() {
  std::lock_guard lock(pool_lock);
  if (!*pool || (*pool)->is_shutdown()) {
    *pool = std::make_shared<ThreadPool>(BUFFERED_STREAM_THREAD_POOL_SIZE, "BufferedStream");
  }
  return *pool;
}

void BufferedStreamPool::shutdown_executor() {
  std::lock_guard lock(pool_lock);
  if (*pool && !(*pool)->is_shutdown()) {
    (*pool)->Shutdown(/*wait=*/true);
    pool->reset();
  }
}

}  // namespace tessaro_protocol
