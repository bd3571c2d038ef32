#include "local_api/hub_lock.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/mutex_probe.h"

namespace tessaro_local {
namespace {

using tessaro_protocol::Mutex;
using tessaro_protocol::testing::FreeForOthers;

// A reactor that records what happens to it, made with new as gRPC's are.
class Recorder : public DeferringReactor {
 public:
  Recorder(std::vector<std::string>* log, std::atomic<bool>* deleted)
      : log_(log), deleted_(deleted) {}
  ~Recorder() override { deleted_->store(true); }

  void Write(const std::string& what) {
    CallSoon([this, what] { log_->push_back(what); });
  }
  void Done() { Release(); }

 private:
  std::vector<std::string>* const log_;
  std::atomic<bool>* const deleted_;
};

TEST(HubLockTest, CallsQueuedUnderTheLockRunInOrderOnceItIsLetGo) {
  Mutex mu;
  std::vector<std::string> log;
  std::atomic<bool> deleted{false};
  auto* reactor = new Recorder(&log, &deleted);
  {
    HubLock lock(&mu);
    reactor->Write("first");
    reactor->Write("second");
    EXPECT_TRUE(log.empty()) << "a call ran under the lock";
    Outbox::Current()->Add([&] {
      // Free again: another thread can take it while the calls run.
      EXPECT_TRUE(FreeForOthers(mu));
      log.push_back("checked");
    });
  }
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "checked"}));
  EXPECT_EQ(Outbox::Current(), nullptr);

  // Without a HubLock, a call runs at once.
  reactor->Write("third");
  EXPECT_EQ(log.back(), "third");
  reactor->Done();
  EXPECT_TRUE(deleted);
}

TEST(HubLockTest, AReactorGRpcIsDoneWithLivesUntilItsQueuedCallsRan) {
  Mutex mu;
  std::vector<std::string> log;
  std::atomic<bool> deleted{false};
  auto* reactor = new Recorder(&log, &deleted);
  {
    HubLock lock(&mu);
    reactor->Write("late write");
    // gRPC's OnDone on another thread, before the lock is let go.
    std::thread([reactor] { reactor->Done(); }).join();
    EXPECT_FALSE(deleted);
  }
  EXPECT_EQ(log, std::vector<std::string>{"late write"});
  EXPECT_TRUE(deleted);
}

TEST(HubLockTest, FlushMakesTheCallsSoFarAndHoldsTheLockAgain) {
  Mutex mu;
  std::vector<std::string> log;
  std::atomic<bool> deleted{false};
  auto* reactor = new Recorder(&log, &deleted);
  {
    HubLock lock(&mu);
    reactor->Write("before");
    lock.Flush();
    EXPECT_EQ(log, std::vector<std::string>{"before"});
    EXPECT_FALSE(FreeForOthers(mu)) << "the lock is held again after a flush";
    reactor->Write("after");
    EXPECT_EQ(log.size(), 1u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
  reactor->Done();
}

}  // namespace
}  // namespace tessaro_local
