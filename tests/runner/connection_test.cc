/*
 * Checks how a Connection replaces its stub and counts errors, with no server behind it: a
 * scripted factory counts, delays or fails each creation, and a fake clock decides when a wait has
 * run out. The tests make a first stub with Refresh(), keep it as old_stub, and pass it back to
 * name the stub the caller wants replaced. That argument is what lets several callers with the
 * same complaint share one new stub. The factory's gate and failure fields are read while a
 * creation runs, so they are set before the Refresh they should affect.
 */
#include "runner/connection.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::logging::Level;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::LogCapture;

// Counts stub creations and can hold them until the test lets them finish.
struct StubFactory {
  enum class Failure { kNone, kError, kShutdown };
  std::atomic<int> created{0};
  // A latch stays open once it has been counted down, so later refreshes in the same test pass
  // through without blocking.
  std::shared_ptr<std::latch> gate;  // when set, creation waits on it
  Failure failure = Failure::kNone;

  Connection::StubFactory Make() {
    // The lambda keeps a pointer to this factory, so the factory must outlive the Connection; the
    // tests declare it first for that reason.
    return [this]() -> tessaro_protocol::StubAndChannel {
      if (gate) gate->wait();
      if (failure == Failure::kError) throw RuntimeError("connection refused");
      if (failure == Failure::kShutdown) {
        throw ExecutorShutdownError("cannot schedule new futures after interpreter shutdown");
      }
      // Counted after the gate and the failure checks, so this is the number of stubs made, not of
      // attempts.
      ++created;
      // Nothing has to listen on this address, since creating a channel does not connect it.
      auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
      return tessaro_protocol::StubAndChannel{tessaro_grpc::TessaroApi::NewStub(channel), channel};
    };
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  Connection Make(StubFactory& factory, std::shared_ptr<Clock> clock = DefaultClock()) {
    return Connection(factory.Make(), std::move(clock), /*max_conn_error_interval_sec=*/1800,
                      [this] { shutdown_requested_ = true; });
  }
  std::atomic<bool> shutdown_requested_{false};
};

TEST_F(ConnectionTest, ConcurrentRefreshesOfTheSameStubCreateOne) {
  StubFactory factory;
  Connection connection = Make(factory);
  EXPECT_EQ(connection.stub(), nullptr);
  connection.Refresh();
  ASSERT_EQ(factory.created, 1);
  auto old_stub = connection.stub();
  ASSERT_NE(old_stub, nullptr);
  EXPECT_NE(connection.channel(), nullptr);

  // Holding the creation gives both threads a chance to ask while it is pending. If the second
  // comes late it finds old_stub already replaced, so either way the count goes from 1 to 2, not
  // to 3.
  factory.gate = std::make_shared<std::latch>(1);
  std::thread first([&] { connection.Refresh(old_stub); });
  std::thread second([&] { connection.Refresh(old_stub); });
  factory.gate->count_down();
  first.join();
  second.join();
  EXPECT_EQ(factory.created, 2);
  EXPECT_NE(connection.stub(), old_stub);

  // A caller holding a stub that was already replaced does nothing.
  connection.Refresh(old_stub);
  EXPECT_EQ(factory.created, 2);
  // Without an argument a new stub is always made.
  connection.Refresh();
  EXPECT_EQ(factory.created, 3);
}

TEST_F(ConnectionTest, SlowStubCreationIsWaitedForAndItsResultDiscarded) {
  auto clock = std::make_shared<FakeClock>();
  StubFactory factory;
  Connection connection = Make(factory, clock);
  connection.Refresh();
  auto old_stub = connection.stub();
  auto [count, since] = connection.RecordError();
  EXPECT_EQ(count, 1);

  LogCapture logs;
  factory.gate = std::make_shared<std::latch>(1);
  std::atomic<bool> returned{false};
  std::thread refresh([&] {
    connection.Refresh(old_stub);
    returned = true;
  });
  // The refresh must already be waiting on the clock before time moves; otherwise its wait would
  // start from the advanced time and not run out.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->AdvanceSeconds(46);
  ASSERT_TRUE(clock->WaitForWaitersAtMost(0));
  // Timed out, but the creation still runs: nothing is logged yet and the
  // caller has not returned.
  EXPECT_FALSE(logs.Contains("Timed out creating new gRPC channel"));
  EXPECT_FALSE(returned);
  // The creation now succeeds, but after its deadline, so the new stub is dropped and old_stub
  // stays in place.
  factory.gate->count_down();
  refresh.join();
  EXPECT_TRUE(
      logs.Contains(Level::kWarning, "Timed out creating new gRPC channel after 46 seconds."));
  EXPECT_EQ(connection.stub(), old_stub);
  EXPECT_EQ(connection.error_count(), 1);  // not reset by a failed refresh
}

TEST_F(ConnectionTest, FailedCreationIsLoggedAndShutdownErrorsAskTheRunnerToStop) {
  auto clock = std::make_shared<FakeClock>(1000.0);
  StubFactory factory;
  Connection connection = Make(factory, clock);
  connection.Refresh();
  auto old_stub = connection.stub();
  clock->AdvanceSeconds(30);
  connection.RecordError();

  LogCapture logs;
  factory.failure = StubFactory::Failure::kError;
  connection.Refresh(old_stub);
  EXPECT_TRUE(
      logs.Contains(Level::kError, "Failed to create new gRPC channel: connection refused"));
  EXPECT_EQ(connection.stub(), old_stub);
  EXPECT_EQ(connection.error_count(), 1);
  EXPECT_FALSE(shutdown_requested_);

  factory.failure = StubFactory::Failure::kShutdown;
  connection.Refresh(old_stub);
  EXPECT_TRUE(logs.Contains(Level::kError,
                            "Failed to create new gRPC channel due to interpreter shutdown: "
                            "cannot schedule new futures after interpreter shutdown"));
  EXPECT_TRUE(shutdown_requested_);

  factory.failure = StubFactory::Failure::kNone;
  connection.Refresh();
  EXPECT_TRUE(logs.Contains(Level::kInfo, "Successfully created new gRPC channel."));
}

// Channels connect lazily: making one proves nothing about the API, so only
// an answer from it resets the fatal-exit rule's bookkeeping.
TEST_F(ConnectionTest, OnlyAnAnswerFromTheApiResetsTheErrorCount) {
  auto clock = std::make_shared<FakeClock>(1000.0);
  StubFactory factory;
  Connection connection = Make(factory, clock);
  // Moves the clock off its starting value so that the two times can be told apart: 1000 is still
  // reported after the refresh, and 1030 only after RecordSuccess.
  clock->AdvanceSeconds(30);
  connection.RecordError();
  connection.Refresh();
  EXPECT_EQ(connection.error_count(), 1);
  EXPECT_DOUBLE_EQ(connection.last_success_time(), 1000.0);

  connection.RecordSuccess();
  EXPECT_EQ(connection.error_count(), 0);
  EXPECT_DOUBLE_EQ(connection.last_success_time(), 1030.0);
}

}  // namespace
}  // namespace tessaro_protocol::internal
