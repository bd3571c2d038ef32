/*
 * Checks how elements, ends and errors travel from a source generator to a consumer calling next,
 * directly or through a background task that reads ahead into a bounded buffer. Small generators
 * play the source: some end, some throw, and one waits for the test's permission. Time limits run
 * on a fake clock, so long waits take no real time. Buffered streams share one thread pool, so the
 * last tests check that stopped streams give their threads back and that the pool returns after a
 * shutdown.
 */
#include "runner/buffered_stream.h"

#include <gtest/gtest.h>

#include <latch>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tessaro_protocol {
namespace {

using tessaro_protocol::testing::FakeClock;

// Yields 0 up to n - 1, so Numbers(0) is a stream that ends at once.
Generator<int> Numbers(int n) {
  for (int i = 0; i < n; ++i) co_yield i;
}

// The error is thrown on the third pull, after both elements were handed over.
Generator<int> TwoThenTooSlow() {
  co_yield 1;
  co_yield 2;
  throw RequestStreamUserTooSlow("client too slow");
}

Generator<int> Failing(grpc::StatusCode code) {
  co_yield 7;
  throw GrpcError(code, "rpc failed");
}

// Reads until next returns an empty optional. An exception from the stream passes through, and the
// elements collected so far are lost. The stream is taken by reference so that callers can go on
// using it.
template <typename Stream>
std::vector<int> Drain(Stream& stream) {
  std::vector<int> out;
  while (auto v = stream.next()) out.push_back(*v);
  return out;
}

TEST(UnbufferedStreamTest, PassesElementsAndErrorsThrough) {
  UnbufferedStream<int> empty(Numbers(0));
  EXPECT_EQ(empty.next(), std::nullopt);

  UnbufferedStream<int> stream(TwoThenTooSlow());
  EXPECT_EQ(stream.next(), 1);
  EXPECT_EQ(stream.next(), 2);
  EXPECT_THROW(stream.next(), RequestStreamUserTooSlow);
}

TEST(BufferedStreamTest, ReadsAheadAndEnds) {
  BufferedStream<int> empty(Numbers(0));
  EXPECT_TRUE(Drain(empty).empty());
  // Five elements do not fit in a buffer of two, so the read-ahead has to pause for room and
  // resume while the order is kept.
  BufferedStream<int> stream(Numbers(5), /*buffer_size=*/2);
  EXPECT_EQ(Drain(stream), (std::vector<int>{0, 1, 2, 3, 4}));
  // Reading past the end gives the end again and does not block.
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(BufferedStreamTest, TooSlowFromTheSourceReachesTheConsumerAfterEarlierElements) {
  BufferedStream<int> stream(TwoThenTooSlow());
  EXPECT_EQ(stream.next(), 1);
  EXPECT_EQ(stream.next(), 2);
  // The error keeps its place behind the buffered elements, so neither 1 nor 2 is lost. It is
  // delivered once, and after that the stream has simply ended.
  EXPECT_THROW(stream.next(), RequestStreamUserTooSlow);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(BufferedStreamTest, OtherSourceErrorsEndTheStreamAfterBeingLogged) {
  tessaro_protocol::testing::LogCapture logs;
  // Unlike the too-slow error, these RPC failures are not rethrown: the consumer gets 7 and then a
  // normal end. The log is the only place here where the cause can be seen.
  BufferedStream<int> cancelled(Failing(grpc::StatusCode::CANCELLED));
  EXPECT_EQ(Drain(cancelled), std::vector<int>{7});
  EXPECT_TRUE(logs.Contains(
      "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping."));
  BufferedStream<int> deadline(Failing(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_EQ(Drain(deadline), std::vector<int>{7});
  EXPECT_TRUE(
      logs.Contains("RPC DEADLINE_EXCEEDED. Likely due to current request taking too "
                    "long overall."));
}

// A source that yields an element each time the test opens its gate.
struct GatedSource {
  std::mutex mu;
  std::condition_variable cv;
  // A running total, not a flag. With a value of 1, element 0 passes because 1 > 0, while element
  // 1 waits because 1 > 1 is false. Permission given early is therefore not lost.
  int allowed = 0;  // guarded by mu

  void Allow() {
    std::lock_guard lock(mu);
    ++allowed;
    cv.notify_all();
  }
  // The coroutine uses this object's members, so the source has to outlive any stream reading from
  // it.
  Generator<int> Stream(int n) {
    for (int i = 0; i < n; ++i) {
      {
        // The inner block releases the lock before the yield. Otherwise the mutex would stay held
        // while the coroutine is suspended, and Allow would block.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return allowed > i; });
      }
      co_yield i;
    }
  }
};

// Moves `clock` by `seconds` once a thread waits on it.
std::thread AdvanceWhenWaiting(FakeClock& clock, double seconds) {
  // Advancing before the consumer waits would only move the start of its timeout, and the wait
  // would never expire. The caller must join the returned thread.
  return std::thread([&clock, seconds] {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.AdvanceSeconds(seconds);
  });
}

TEST(BufferedStreamTest, TimeLimitsUseTheClockAndLeaveTheStreamUsable) {
  auto clock = std::make_shared<FakeClock>();
  GatedSource source;
  // Declared after the source, so it is destroyed first, while the source's mutex is still there
  // for the read-ahead.
  BufferedStream<int> stream(source.Stream(2), 2, clock);

  // Has to start before next, which blocks this thread until the clock moves.
  std::thread advancer = AdvanceWhenWaiting(*clock, 63);
  try {
    stream.next();
    ADD_FAILURE() << "expected RequestStreamEmpty";
  } catch (const RequestStreamEmpty& e) {
    EXPECT_EQ(std::string(e.what()),
              "Timeout waiting for runner item after 63 seconds. This could indicate the user is "
              "sending a request stream too slowly between chunks.");
  }
  advancer.join();

  source.Allow();
  EXPECT_EQ(stream.next(), 0);  // the late element still arrives

  clock->AdvanceSeconds(1777);  // 1840 s since the stream was created
  // The clock reads 63 + 1777 = 1840 when this wait begins and 1840 + 63 = 1903 when it ends,
  // which is the duration in the message. The same 63 second wait now reports
  // RequestStreamTimeout, because the request as a whole has run too long.
  std::thread advancer2 = AdvanceWhenWaiting(*clock, 63);
  try {
    stream.next();
    ADD_FAILURE() << "expected RequestStreamTimeout";
  } catch (const RequestStreamTimeout& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "Timeout waiting for runner item after 1840 seconds. Took 1903.0 seconds which is too "
        "long to complete the overall request of streamed requests from the user.");
  }
  advancer2.join();
  source.Allow();
  EXPECT_EQ(stream.next(), 1);
}

TEST(BufferedStreamTest, StopReleasesAReadAheadBlockedOnAFullBuffer) {
  auto pulled = std::make_shared<std::atomic<int>>(0);
  // The counter is a by-value parameter and not a capture, because a coroutine frame keeps copies
  // of its parameters but not of the closure's captures.
  auto endless = [](std::shared_ptr<std::atomic<int>> pulled) -> Generator<int> {
    for (int i = 0;; ++i) {
      ++*pulled;
      co_yield i;
    }
  };
  Future<Unit> probe;
  {
    BufferedStream<int> stream(endless(pulled), /*buffer_size=*/1);
    EXPECT_EQ(stream.next(), 0);
  }  // scope end stops the stream while its task waits for room
  // Every pool thread is free again: a task submitted now runs at once even
  // with the pool saturated by further stopped streams.
  for (int i = 0; i < kBufferedStreamThreadPoolSize + 4; ++i) {
    // Taking one element frees the single slot, the task fills it again and then blocks. If
    // stopped streams kept their threads, the pool would run out within this loop and next would
    // hang.
    BufferedStream<int> stream(endless(pulled), 1);
    stream.next();
  }
  probe = BufferedStreamPool::Executor()->Submit([] {});
  // The bounded wait on the real clock turns a stuck pool into a failure instead of a hang.
  EXPECT_TRUE(probe.WaitFor(*DefaultClock(), Seconds(10)));
}

TEST(BufferedStreamTest, PoolIsRecreatedAfterShutdown) {
  auto first = BufferedStreamPool::Executor();
  BufferedStreamPool::ShutdownExecutor();
  EXPECT_TRUE(first->is_shutdown());
  // No explicit restart is needed: creating a stream is enough to bring up a new pool.
  BufferedStream<int> stream(Numbers(3));
  EXPECT_EQ(Drain(stream), (std::vector<int>{0, 1, 2}));
  EXPECT_NE(BufferedStreamPool::Executor(), first);
}

}  // namespace
}  // namespace tessaro_protocol
