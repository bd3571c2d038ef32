// Acquire/release cost of the runner's multi-permit semaphore next to
// std::counting_semaphore, uncontended and with several threads competing.
//
//   build/bench/semaphore_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <semaphore>

#include "runner/multi_acquire_semaphore.h"

namespace {

constexpr int kCapacity = 4;

tessaro_protocol::MultiAcquireSemaphore multi(kCapacity);
std::counting_semaphore<kCapacity> counting(kCapacity);

void BM_Multi_AcquireRelease(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    multi.acquire(n);
    multi.release(n);
  }
}

// std::counting_semaphore takes one permit per call, so n permits cost n
// calls each way.
void BM_Counting_AcquireRelease(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) counting.acquire();
    counting.release(n);
  }
}

BENCHMARK(BM_Multi_AcquireRelease)->Arg(1)->Arg(4);
BENCHMARK(BM_Counting_AcquireRelease)->Arg(1)->Arg(4);
// Contended: 2 and 8 threads share the 4 permits, one permit at a time
// (taking several permits one by one from a counting semaphore can
// deadlock when threads compete, which is why the runner needs its own).
BENCHMARK(BM_Multi_AcquireRelease)->Arg(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_Counting_AcquireRelease)->Arg(1)->Threads(2)->Threads(8)->UseRealTime();
// Multi-permit requests under contention, which only the multi-permit
// semaphore can serve safely.
BENCHMARK(BM_Multi_AcquireRelease)->Arg(2)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
