/*
 * Connects cancellations, which arrive by item id, to the code serving that item. Begin() counts
 * scopes per id and hands each the same token; the scope's destructor calls End(), and the last
 * one removes the entry. A cancellation that finds no entry is parked until Begin() claims it.
 */
#include "item_cancellations.h"

#include <utility>

namespace text_model {

bool CancelToken::cancelled() const {
  std::unique_lock lock(mu_);
  return cancelled_;
}

bool CancelToken::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting and after each wake-up, so an earlier cancellation
  // returns false at once and a spurious wake-up does not cut the sleep short.
  return !cancelled_cv_.wait_for(lock, duration, [&] { return cancelled_; });
}

void CancelToken::Cancel() {
  std::unique_lock lock(mu_);
  cancelled_ = true;
  cancelled_cv_.notify_all();
}

ItemCancellations::Scope::Scope(ItemCancellations* owner, std::string item_id,
                                std::shared_ptr<CancelToken> token)
    : owner_(owner), item_id_(std::move(item_id)), token_(std::move(token)) {}

ItemCancellations::Scope::~Scope() {
  // A moved-from scope has no token and no registration.
  if (token_ && owner_) owner_->End(item_id_);
}

ItemCancellations::Scope ItemCancellations::Begin(const std::string& item_id) {
  if (item_id.empty()) return Scope(nullptr, item_id, std::make_shared<CancelToken>());
  std::unique_lock lock(mu_);
  Entry& entry = items_[item_id];
  if (!entry.token) {
    entry.token = std::make_shared<CancelToken>();
    if (early_.erase(item_id) > 0) {
      std::erase(early_order_, item_id);
      entry.token->Cancel();
    }
  }
  ++entry.scopes;
  return Scope(this, item_id, entry.token);
}

void ItemCancellations::Cancel(const std::string& item_id) {
  std::shared_ptr<CancelToken> token;
  {
    std::unique_lock lock(mu_);
    auto it = items_.find(item_id);
    if (it == items_.end()) {
      if (item_id.empty() || !early_.insert(item_id).second) return;
      early_order_.push_back(item_id);
      // The set answers lookups and the deque keeps age, so both must change together. The 1001st
      // id pushes out the oldest.
      if (early_order_.size() > kRememberedCancellations) {
        early_.erase(early_order_.front());
        early_order_.pop_front();
      }
      return;
    }
    // Sharing ownership keeps the token alive if the last scope ends once the registry lock is
    // released.
    token = it->second.token;
  }
  token->Cancel();
}

void ItemCancellations::End(const std::string& item_id) {
  std::unique_lock lock(mu_);
  auto it = items_.find(item_id);
  if (it != items_.end() && --it->second.scopes == 0) items_.erase(it);
}

}  // namespace text_model
