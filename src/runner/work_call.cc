#include "tessaro_protocol/runner/work_call.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <grpcpp/support/client_callback.h>

#include "tessaro/logging.h"
#include "tessaro_protocol/errors.h"
#include "tessaro_protocol/runner/message_text.h"
#include "tessaro_protocol/settings.h"

namespace tessaro_protocol {
namespace {

using Request = tessaro_grpc::PostRunnerItemOutputsRequest;
using Response = tessaro_grpc::MultiRunnerItemResponse;

// How long a call whose request side is closed may take to end on its own
// before it is cancelled: the server finishes a call once it has every
// output, and cancelling earlier could lose the last ones in flight.
constexpr auto kCloseGrace = std::chrono::seconds(2);

}  // namespace

// The call reads ahead (at most kMaxBuffered responses) so that it learns
// promptly when the server ends it. Reads restarted by a consumer and writes
// started by whoever fills the send queue happen outside gRPC's reactions,
// so each flow holds the call open until it knows it will start nothing
// more; both holds go as soon as the server has ended the call.
class WorkCall::Reactor : public grpc::ClientBidiReactor<Request, Response>,
                          public std::enable_shared_from_this<Reactor> {
 public:
  static constexpr size_t kMaxBuffered = 4;

  Reactor(std::shared_ptr<SendQueue> send_queue, std::shared_ptr<Clock> clock)
      : send_queue_(std::move(send_queue)), clock_(std::move(clock)) {}

  void Start(tessaro::ApiStub& stub, const tessaro::Metadata& metadata,
             std::optional<std::chrono::seconds> deadline) {
    for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
    if (deadline) context_.set_deadline(std::chrono::system_clock::now() + *deadline);
    context_.set_wait_for_ready(false);
    stub.async()->ProcessRunnerItems(&context_, this);
    AddMultipleHolds(2);  // the read flow and the write flow
    std::weak_ptr<Reactor> weak = shared_from_this();
    send_queue_->SetListener([weak] {
      if (auto self = weak.lock()) self->Pump();
    });
    read_outstanding_ = true;
    StartRead(&read_buffer_);
    StartCall();
    Pump();
  }

  // Feeds the next queued request to the call, one write at a time; closes
  // the request side at END_OF_QUEUE.
  void Pump() {
    std::unique_lock lock(mu_);
    if (writing_ || !write_hold_) return;
    std::optional<SendElement> element = send_queue_->TryTake();
    if (!element) return;
    const bool extra_logs = RunnerSettings().EXTRA_LOGS;
    if (IsEndOfQueue(*element)) {
      if (extra_logs) {
        tessaro::logging::logger().debug("send_iterator got item: END_OF_QUEUE");
        tessaro::logging::logger().debug("send_iterator got END_OF_QUEUE, breaking...");
      }
      write_hold_ = false;
      writes_closed_ = true;
      lock.unlock();
      StartWritesDone();
      RemoveHold();
      return;
    }
    write_buffer_ = std::move(std::get<Request>(*element));
    if (extra_logs) {
      tessaro::logging::logger().debug("send_iterator got item: %s", MessageText(write_buffer_));
    }
    writing_ = true;
    lock.unlock();
    StartWrite(&write_buffer_);
  }

  std::optional<ReadResult> WaitNext(std::optional<Duration> timeout) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !responses_.empty() || done_; };
    if (timeout) {
      if (!clock_->WaitFor(lock, cv_, *timeout, ready)) return std::nullopt;
    } else {
      cv_.wait(lock, ready);
    }
    if (!responses_.empty()) {
      ReadResult result{ReadResult::Kind::kMessage, std::move(responses_.front())};
      responses_.pop_front();
      const bool restart = !read_outstanding_ && read_hold_;
      if (restart) read_outstanding_ = true;
      lock.unlock();
      if (restart) StartRead(&read_buffer_);
      return result;
    }
    if (status_.ok()) return ReadResult{ReadResult::Kind::kEnd, {}};
    throw GrpcError(status_);
  }

  std::optional<tessaro::Metadata> WaitInitialMetadata(Duration timeout) {
    std::unique_lock lock(mu_);
    if (!clock_->WaitFor(lock, cv_, timeout, [&] { return metadata_ready_; })) {
      return std::nullopt;
    }
    return metadata_;
  }

  bool ended() const {
    std::lock_guard lock(mu_);
    return done_ || reads_ended_;
  }
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancel_called_ || (done_ && status_.error_code() == grpc::StatusCode::CANCELLED);
  }
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      cancel_called_ = true;
    }
    context_.TryCancel();
  }

  // Ends the call: one whose request side is closing (END_OF_QUEUE queued)
  // may flush its last requests and end on its own for a moment; any other
  // is cancelled. Then waits until gRPC is done with it.
  void Close() {
    std::unique_lock lock(mu_);
    if (send_queue_->end_put() && !reads_ended_ && !done_) {
      cv_.wait_for(lock, kCloseGrace, [&] { return reads_ended_ || done_; });
    }
    closing_ = true;
    const bool finished = reads_ended_ || done_;
    const int holds = ReleaseHoldsLocked(/*include_read=*/!read_outstanding_);
    lock.unlock();
    if (!finished) Cancel();
    for (int i = 0; i < holds; ++i) RemoveHold();
    lock.lock();
    cv_.wait(lock, [&] { return done_; });
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (ok) {
      for (const auto& [key, value] : context_.GetServerInitialMetadata()) {
        metadata_.emplace_back(std::string(key.data(), key.size()),
                               std::string(value.data(), value.size()));
      }
    }
    metadata_ready_ = true;
    cv_.notify_all();
  }

  void OnReadDone(bool ok) override {
    int holds = 0;
    bool read_again = false;
    {
      std::lock_guard lock(mu_);
      read_outstanding_ = false;
      if (ok) {
        responses_.push_back(std::move(read_buffer_));
        read_buffer_.Clear();
      } else {
        reads_ended_ = true;  // the server ended the call, or it failed
      }
      if (!ok || closing_) {
        holds = ReleaseHoldsLocked(/*include_read=*/true);
      } else if (responses_.size() < kMaxBuffered) {
        read_again = read_outstanding_ = true;
      }
      cv_.notify_all();
    }
    if (read_again) StartRead(&read_buffer_);
    for (int i = 0; i < holds; ++i) RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    int holds = 0;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok && write_hold_) {  // the call is broken: nothing more will be written
        write_hold_ = false;
        holds = 1;
      }
    }
    if (holds > 0) {
      RemoveHold();
      return;
    }
    Pump();
  }

  void OnDone(const grpc::Status& status) override {
    std::lock_guard lock(mu_);
    status_ = status;
    done_ = true;
    metadata_ready_ = true;
    cv_.notify_all();
  }

 private:
  // Drops the holds still taken (the read hold only if `include_read`) and
  // returns how many RemoveHold() calls are due, to be made unlocked.
  int ReleaseHoldsLocked(bool include_read) {
    int holds = 0;
    if (write_hold_) {
      write_hold_ = false;
      ++holds;
    }
    if (include_read && read_hold_) {
      read_hold_ = false;
      ++holds;
    }
    return holds;
  }

  const std::shared_ptr<SendQueue> send_queue_;
  const std::shared_ptr<Clock> clock_;
  grpc::ClientContext context_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Request write_buffer_;              // owned by the write in flight
  Response read_buffer_;              // owned by the read in flight
  bool writing_ = false;              // guarded by mu_
  bool write_hold_ = true;            // guarded by mu_
  bool writes_closed_ = false;        // guarded by mu_
  bool read_outstanding_ = false;     // guarded by mu_
  bool read_hold_ = true;             // guarded by mu_
  bool reads_ended_ = false;          // guarded by mu_
  bool closing_ = false;              // guarded by mu_
  std::deque<Response> responses_;    // guarded by mu_
  bool metadata_ready_ = false;       // guarded by mu_
  tessaro::Metadata metadata_;        // guarded by mu_
  bool done_ = false;                 // guarded by mu_
  bool cancel_called_ = false;        // guarded by mu_
  grpc::Status status_;               // guarded by mu_
};

WorkCall::WorkCall(tessaro::ApiStub& stub, const tessaro::Metadata& metadata,
                   std::optional<std::chrono::seconds> deadline,
                   std::shared_ptr<SendQueue> send_queue, std::shared_ptr<Clock> clock)
    : reactor_(std::make_shared<Reactor>(std::move(send_queue),
                                         clock ? std::move(clock) : DefaultClock())) {
  reactor_->Start(stub, metadata, deadline);
}

WorkCall::~WorkCall() { reactor_->Close(); }

std::optional<WorkCall::ReadResult> WorkCall::WaitNext(Duration timeout) {
  return reactor_->WaitNext(timeout);
}

WorkCall::ReadResult WorkCall::Next() { return *reactor_->WaitNext(std::nullopt); }

std::optional<tessaro::Metadata> WorkCall::WaitInitialMetadata(Duration timeout) {
  return reactor_->WaitInitialMetadata(timeout);
}

bool WorkCall::is_active() const { return !reactor_->ended(); }
bool WorkCall::done() const { return reactor_->ended(); }
bool WorkCall::cancelled() const { return reactor_->cancelled(); }
void WorkCall::cancel() { reactor_->Cancel(); }

}  // namespace tessaro_protocol
