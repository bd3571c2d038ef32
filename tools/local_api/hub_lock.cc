#include "hub_lock.h"

#include <utility>

namespace tessaro_local {
namespace {

thread_local Outbox* current_outbox = nullptr;

}  // namespace

Outbox* Outbox::Current() { return current_outbox; }

void Outbox::RunAll() {
  // A call may queue more (an outbox stays current until its lock is gone).
  for (size_t i = 0; i < calls_.size(); ++i) {
    std::function<void()> call = std::move(calls_[i]);
    call();
  }
  calls_.clear();
}

HubLock::HubLock(tessaro_protocol::Mutex* mu) : lock_(mu), outer_(current_outbox) {
  current_outbox = &outbox_;
}

HubLock::~HubLock() {
  lock_.Unlock();
  // Made while this outbox is still current: what they queue joins it.
  outbox_.RunAll();
  current_outbox = outer_;
}

// Holds the mutex again on return, as it did on entry; the analysis cannot
// see a scoped lock let go of and retaken inside one of its own methods.
void HubLock::Flush() TESSARO_NO_THREAD_SAFETY_ANALYSIS {
  lock_.Unlock();
  outbox_.RunAll();
  lock_.Lock();
}

void DeferringReactor::CallSoon(std::function<void()> call) {
  Outbox* outbox = Outbox::Current();
  if (outbox == nullptr) {
    call();
    return;
  }
  refs_.fetch_add(1, std::memory_order_relaxed);
  outbox->Add([this, call = std::move(call)] {
    call();
    Unref();
  });
}

}  // namespace tessaro_local
