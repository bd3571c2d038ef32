// Which items the text model is serving, so that a cancellation from the
// API can reach the code that works on one.
//
//   auto cancellations = std::make_shared<ItemCancellations>();
//   register_item_abort_callback(
//       [cancellations](const std::string& id) { cancellations->Cancel(id); });
//   ...
//   ItemCancellations::Scope scope = cancellations->Begin(*get_item_id());
//   while (more_work) {
//     if (!scope.token().SleepFor(step)) return;  // cancelled
//   }
//
// Thread-safety: every method may be called from any thread. The registry
// and each token guard their state with their own mutex; Cancel() runs on
// the library's abort pool while the serving worker waits on the token.
#ifndef TESSARO_EXAMPLES_TEXT_MODEL_ITEM_CANCELLATIONS_H_
#define TESSARO_EXAMPLES_TEXT_MODEL_ITEM_CANCELLATIONS_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace text_model {

// The cancelled flag of one item in progress.
class CancelToken {
 public:
  bool cancelled() const;
  // Waits `duration` unless the item is cancelled first. Returns false when
  // it was cancelled (before or during the wait).
  bool SleepFor(std::chrono::milliseconds duration);
  void Cancel();

 private:
  mutable std::mutex mu_;
  std::condition_variable cancelled_cv_;
  bool cancelled_ = false;  // guarded by mu_
};

class ItemCancellations {
 public:
  // Keeps an item registered while it lives. Movable, so that a generator
  // may hold it across its suspensions.
  class Scope {
   public:
    Scope(Scope&& other) noexcept = default;
    Scope& operator=(Scope&& other) noexcept = delete;
    ~Scope();

    CancelToken& token() const { return *token_; }

   private:
    friend class ItemCancellations;
    Scope(ItemCancellations* owner, std::string item_id, std::shared_ptr<CancelToken> token);

    ItemCancellations* owner_;
    std::string item_id_;
    std::shared_ptr<CancelToken> token_;
  };

  // Registers `item_id` as being served. Several scopes of one id (the
  // chunks of a stream, say) share one token. An empty id (work outside a
  // request) gets a token of its own that nothing cancels.
  Scope Begin(const std::string& item_id);

  // Cancels the item `item_id`. An item not being served yet is remembered
  // (the last kRememberedCancellations of them): the library may run the
  // abort callback just before the worker that took the item gets to
  // Begin(), which then hands out a cancelled token. Idempotent.
  void Cancel(const std::string& item_id);

  static constexpr size_t kRememberedCancellations = 1000;

 private:
  struct Entry {
    std::shared_ptr<CancelToken> token;
    int scopes = 0;
  };
  void End(const std::string& item_id);

  // Guards every member below.
  std::mutex mu_;
  std::map<std::string, Entry> items_;
  // Cancellations of items not being served, oldest first.
  std::deque<std::string> early_order_;
  std::set<std::string> early_;
};

}  // namespace text_model

#endif  // TESSARO_EXAMPLES_TEXT_MODEL_ITEM_CANCELLATIONS_H_
