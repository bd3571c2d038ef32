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

// A hub mutex and one reactor, which each test releases itself.
class HubLockTest : public ::testing::Test {
 protected:
  Mutex mu_;
  std::vector<std::string> log_;
  std::atomic<bool> deleted_{false};
  Recorder* const reactor_ = new Recorder(&log_, &deleted_);
};

TEST_F(HubLockTest, CallsQueuedUnderTheLockRunInOrderOnceItIsLetGo) {
  {
    HubLock lock(&mu_);
    reactor_->Write("first");
    reactor_->Write("second");
    EXPECT_TRUE(log_.empty()) << "a call ran under the lock";
    Outbox::Current()->Add([&] {
      // Free again: another thread can take it while the calls run.
      EXPECT_TRUE(FreeForOthers(mu_));
      log_.push_back("checked");
    });
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "second", "checked"}));
  EXPECT_EQ(Outbox::Current(), nullptr);

  // Without a HubLock, a call runs at once.
  reactor_->Write("third");
  EXPECT_EQ(log_.back(), "third");
  reactor_->Done();
  EXPECT_TRUE(deleted_);
}

TEST_F(HubLockTest, AReactorGRpcIsDoneWithLivesUntilItsQueuedCallsRan) {
  {
    HubLock lock(&mu_);
    reactor_->Write("late write");
    // gRPC's OnDone on another thread, before the lock is let go.
    std::thread([this] { reactor_->Done(); }).join();
    EXPECT_FALSE(deleted_);
  }
  EXPECT_EQ(log_, std::vector<std::string>{"late write"});
  EXPECT_TRUE(deleted_);
}

TEST_F(HubLockTest, FlushMakesTheCallsSoFarAndHoldsTheLockAgain) {
  {
    HubLock lock(&mu_);
    reactor_->Write("before");
    lock.Flush();
    EXPECT_EQ(log_, std::vector<std::string>{"before"});
    EXPECT_FALSE(FreeForOthers(mu_)) << "the lock is held again after a flush";
    reactor_->Write("after");
    EXPECT_EQ(log_.size(), 1u);
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"before", "after"}));
  reactor_->Done();
}

}  // namespace
}  // namespace tessaro_local
