#include "runner/work_call.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>

#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "runner/runner_metrics.h"
#include "runner/settings.h"
#include "sdk/message_text.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {
namespace {

using Request = tessaro_grpc::PostRunnerItemOutputsRequest;
using Response = tessaro_grpc::MultiRunnerItemResponse;

// How long a call whose request side is closed may take to end on its own
// before it is cancelled: the server finishes a call once it has every
// output, and cancelling earlier could lose the last ones in flight.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// How long one poll may block when a wait has no time limit.
constexpr Duration kUnboundedPollSlice = std::chrono::hours(1);

// How recent a poll of the queue must be for the call's state to count as
// up to date.
constexpr auto kFreshness = std::chrono::milliseconds(5);

// The operations of a call; each has at most one instance in flight, so
// the kind is the whole tag.
enum class Op : std::intptr_t { kStart = 1, kRead, kWrite, kWritesDone, kFinish };

void* TagOf(Op op) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(op)); }

}  // namespace

// mu_ guards stream_ and the fields after mu_. Operations are started with
// mu_ held (starting one never calls back into this class); their
// completions are taken from cq_ by whichever waiting thread holds the
// poller role, outside the lock, and handled under it. context_.TryCancel()
// and cq_ polling are safe from any thread.
class WorkCall::State : public std::enable_shared_from_this<State> {
 public:
  State(std::shared_ptr<SendQueue> send_queue, std::shared_ptr<Clock> clock,
        std::shared_ptr<WorkCallQueue> queue)
      : send_queue_(std::move(send_queue)),
        clock_(std::move(clock)),
        queue_(queue ? std::move(queue) : std::make_shared<WorkCallQueue>()),
        cq_(queue_->get()) {}

  void Start(tessaro_protocol::ApiStub& stub, const tessaro_protocol::Metadata& metadata,
             std::optional<std::chrono::seconds> deadline) TESSARO_EXCLUDES(mu_) {
    for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
    if (deadline) context_.set_deadline(std::chrono::system_clock::now() + *deadline);
    context_.set_wait_for_ready(false);
    {
      MutexLock lock(&mu_);
      // With a first request already queued, the call's metadata goes out
      // with it in one write; otherwise the start is a write of its own.
      const bool first_request_queued = !send_queue_->empty();
      context_.set_initial_metadata_corked(first_request_queued);
      stream_ = stub.PrepareAsyncProcessRunnerItems(&context_, &cq_);
      // A corked start is no operation of its own: gRPC sends the metadata
      // with the first write and never reports the start.
      stream_->StartCall(TagOf(Op::kStart));
      if (first_request_queued) {
        PumpLocked();
      } else {
        ++ops_in_flight_;
        writing_ = true;  // the start holds the request side until it completes
      }
      // Reading waits until the metadata is out (see MetadataSentLocked).
    }
    std::weak_ptr<State> weak = weak_from_this();
    send_queue_->SetListener([weak] {
      if (auto self = weak.lock()) self->OnPut();
    });
  }

  std::optional<ReadResult> WaitNext(std::optional<Duration> timeout) TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (responses_.empty()) StartReadIfIdleLocked();
    if (!DriveUntil(lock, *clock_, timeout,
                    [&]() TESSARO_REQUIRES(mu_) { return !responses_.empty() || done_; })) {
      return std::nullopt;
    }
    if (!responses_.empty()) {
      ReadResult result{ReadResult::Kind::kMessage, std::move(responses_.front())};
      responses_.pop_front();
      return result;
    }
    if (status_.ok()) return ReadResult{ReadResult::Kind::kEnd, {}};
    throw GrpcError(status_);
  }

  std::optional<tessaro_protocol::Metadata> WaitInitialMetadata(Duration timeout)
      TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    // The metadata comes with the first response (or the end of the call).
    if (!metadata_ready_) StartReadIfIdleLocked();
    if (!DriveUntil(lock, *clock_, timeout,
                    [&]() TESSARO_REQUIRES(mu_) { return metadata_ready_; })) {
      return std::nullopt;
    }
    return metadata_;
  }

  bool ended() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    // Take what has already arrived, without waiting, unless the queue was
    // looked at a moment ago: a look costs a system call, and the loop
    // asks after every output.
    if (std::chrono::steady_clock::now() - last_poll_ > kFreshness) {
      // A read must be going for the end of the call to be seen.
      if (responses_.empty()) StartReadIfIdleLocked();
      DriveUntil(lock, *DefaultClock(), Duration::zero(),
                 [&]() TESSARO_REQUIRES(mu_) { return done_ || reads_ended_; });
    }
    return done_ || reads_ended_;
  }

  bool answered() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return answered_;
  }

  bool cancelled() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return cancel_called_ || (done_ && status_.error_code() == grpc::StatusCode::CANCELLED);
  }

  void Cancel() TESSARO_EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (done_ || shut_down_) return;
      cancel_called_ = true;
    }
    context_.TryCancel();
  }

  // Ends the call: one whose request side is closing (kEndOfQueue queued)
  // may flush its last requests and end on its own for a moment; any other
  // is cancelled. Then waits until every operation has completed, so that
  // the completion queue holds nothing of this call when the next one takes
  // it over, or when it is shut down and emptied with its last owner.
  void Close() TESSARO_EXCLUDES(mu_) {
    send_queue_->SetListener(nullptr);
    MutexLock lock(&mu_);
    closing_ = true;
    // Nobody reads the buffered responses any more; keep one read going so
    // that the end of the call is seen.
    responses_.clear();
    StartReadIfIdleLocked();
    Clock& real_time = *DefaultClock();
    if (send_queue_->end_put() && !reads_ended_ && !done_) {
      DriveUntil(lock, real_time, kCloseGrace,
                 [&]() TESSARO_REQUIRES(mu_) { return reads_ended_ || done_; });
    }
    if (!reads_ended_ && !done_) {
      cancel_called_ = true;
      context_.TryCancel();
    }
    DriveUntil(lock, real_time, std::nullopt,
               [&]() TESSARO_REQUIRES(mu_) { return done_ && ops_in_flight_ == 0; });
    shut_down_ = true;
  }

 private:
  // Waits until `pred` holds or `timeout` (none: no limit; zero: look once
  // without blocking) has passed on `clock`. The first waiting thread polls
  // the completion queue and handles what it takes; the others wait for it
  // to hand over. `lock` holds mu_; `pred` is called with mu_ held.
  bool DriveUntil(MutexLock& lock, Clock& clock, std::optional<Duration> timeout,
                  const std::function<bool()>& pred) TESSARO_REQUIRES(mu_) {
    const Duration start = clock.MonotonicNow();
    for (bool first = true;; first = false) {
      if (pred()) return true;
      if (shut_down_) return false;
      Duration remaining = kUnboundedPollSlice;
      if (timeout) {
        remaining = std::max(Duration::zero(), *timeout - (clock.MonotonicNow() - start));
        if (remaining == Duration::zero() && !first) return false;
      }
      if (polling_) {
        if (remaining == Duration::zero()) return false;
        clock.WaitFor(lock.native(), cv_, remaining,
                      [&]() TESSARO_REQUIRES(mu_) { return pred() || !polling_; });
        continue;
      }
      polling_ = true;
      void* tag = nullptr;
      bool ok = false;
      bool got;
      {
        MutexUnlock unlock(&mu_);
        got = clock.PollFor(remaining, [&](std::chrono::system_clock::time_point until) {
          return cq_.AsyncNext(&tag, &ok, until) == grpc::CompletionQueue::GOT_EVENT;
        });
      }
      last_poll_ = std::chrono::steady_clock::now();
      polling_ = false;
      if (got) HandleLocked(static_cast<Op>(reinterpret_cast<std::intptr_t>(tag)), ok);
      cv_.notify_all();
    }
  }

  void HandleLocked(Op op, bool ok) TESSARO_REQUIRES(mu_) {
    --ops_in_flight_;
    switch (op) {
      case Op::kStart:
      case Op::kWrite:
        writing_ = false;
        if (!metadata_sent_) MetadataSentLocked(ok);
        if (ok) {
          PumpLocked();
        } else {
          write_failed_ = true;  // the call is broken: nothing more will be written
        }
        break;
      case Op::kWritesDone:
        writing_ = false;
        if (!metadata_sent_) MetadataSentLocked(ok);
        break;
      case Op::kRead:
        read_outstanding_ = false;
        if (ok) {
          CaptureMetadataLocked();
          answered_ = true;
          CountMetric(metrics_.received_bytes, static_cast<double>(read_buffer_.ByteSizeLong()));
          if (!closing_) responses_.push_back(std::move(read_buffer_));
          read_buffer_.Clear();
          // Read on only to drain a closing call: the next read is started
          // by whoever wants it, after the item in hand has been answered.
          if (closing_) StartReadLocked();
        } else {
          // The server ended the call, or it failed: learn how.
          reads_ended_ = true;
          ++ops_in_flight_;
          stream_->Finish(&status_, TagOf(Op::kFinish));
        }
        break;
      case Op::kFinish:
        done_ = true;
        if (status_.ok()) answered_ = true;
        CaptureMetadataLocked();
        break;
    }
  }

  // The first operation on the request side, which carries the call's
  // metadata, completed. As with the synchronous API, reading starts only
  // now: gRPC can leave a read started earlier pending for good when the
  // call fails to start, even after a cancel.
  void MetadataSentLocked(bool ok) TESSARO_REQUIRES(mu_) {
    metadata_sent_ = true;
    if (ok) {
      StartReadLocked();
    } else {
      // The call never started: there is nothing to read, only its status.
      reads_ended_ = true;
      ++ops_in_flight_;
      stream_->Finish(&status_, TagOf(Op::kFinish));
    }
  }

  void StartReadLocked() TESSARO_REQUIRES(mu_) {
    read_outstanding_ = true;
    ++ops_in_flight_;
    stream_->Read(&read_buffer_, TagOf(Op::kRead));
  }

  // Starts a read unless one is going or the call can read no more.
  void StartReadIfIdleLocked() TESSARO_REQUIRES(mu_) {
    if (metadata_sent_ && !read_outstanding_ && !reads_ended_ && !shut_down_) {
      StartReadLocked();
    }
  }

  // Hands the next queued request to gRPC, if the request side is free;
  // closes the request side at kEndOfQueue.
  void PumpLocked() TESSARO_REQUIRES(mu_) {
    if (writing_ || !CanWriteLocked()) return;
    std::optional<SendElement> element = send_queue_->TryTake();
    if (!element) return;
    const bool extra_logs = RunnerSettings().extra_logs;
    writing_ = true;
    ++ops_in_flight_;
    if (IsEndOfQueue(*element)) {
      if (extra_logs) {
        tessaro_protocol::logging::GetLogger().debug("send_iterator got item: END_OF_QUEUE");
        tessaro_protocol::logging::GetLogger().debug("send_iterator got END_OF_QUEUE, breaking...");
      }
      writes_closed_ = true;
      stream_->WritesDone(TagOf(Op::kWritesDone));
      return;
    }
    write_buffer_ = std::move(std::get<Request>(*element));
    if (extra_logs) {
      tessaro_protocol::logging::GetLogger().debug("send_iterator got item: %s",
                                                   MessageText(write_buffer_));
    }
    // gRPC sizes the message again to serialize it; the bytes counted are
    // those handed to it.
    CountMetric(metrics_.sent_bytes, static_cast<double>(write_buffer_.ByteSizeLong()));
    // A last request queued with the end of the requests (a predict item's
    // output) goes out with the end in one write: one frame for the server
    // to read, and no second operation to wait for.
    if (send_queue_->TryTakeEndOfQueue()) {
      if (extra_logs) {
        tessaro_protocol::logging::GetLogger().debug("send_iterator got item: END_OF_QUEUE");
        tessaro_protocol::logging::GetLogger().debug("send_iterator got END_OF_QUEUE, breaking...");
      }
      writes_closed_ = true;
      stream_->WriteLast(write_buffer_, grpc::WriteOptions(), TagOf(Op::kWrite));
      return;
    }
    stream_->Write(write_buffer_, TagOf(Op::kWrite));
  }

  bool CanWriteLocked() const TESSARO_REQUIRES(mu_) {
    return !write_failed_ && !writes_closed_ && !reads_ended_ && !done_ && !shut_down_;
  }

  // Like a synchronous write: the putting thread waits until what it put is
  // handed to gRPC (or the call can take no more), so that it goes out now
  // rather than at the next poll.
  void OnPut() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    PumpLocked();
    DriveUntil(lock, *DefaultClock(), std::nullopt,
               [&]() TESSARO_REQUIRES(mu_) { return !CanWriteLocked() || send_queue_->empty(); });
  }

  void CaptureMetadataLocked() TESSARO_REQUIRES(mu_) {
    if (metadata_ready_) return;
    for (const auto& [key, value] : context_.GetServerInitialMetadata()) {
      metadata_.emplace_back(std::string(key.data(), key.size()),
                             std::string(value.data(), value.size()));
    }
    metadata_ready_ = true;
  }

  const std::shared_ptr<SendQueue> send_queue_;
  const std::shared_ptr<Clock> clock_;
  RunnerMetrics& metrics_ = RunnerMetrics::Get();
  // Declared before the stream so that the stream goes first.
  const std::shared_ptr<WorkCallQueue> queue_;
  grpc::CompletionQueue& cq_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<Request, Response>> stream_
      TESSARO_GUARDED_BY(mu_);

  Mutex mu_;
  std::condition_variable cv_;                    // told whenever the poller hands over
  bool polling_ TESSARO_GUARDED_BY(mu_) = false;  // a thread is polling cq_
  // When a poll last returned.
  std::chrono::steady_clock::time_point last_poll_ TESSARO_GUARDED_BY(mu_);
  Request write_buffer_ TESSARO_GUARDED_BY(mu_);  // owned by the write in flight
  Response read_buffer_ TESSARO_GUARDED_BY(mu_);  // owned by the read in flight
  bool writing_ TESSARO_GUARDED_BY(mu_) = false;  // start, write or writes-done in flight
  // The operation carrying the metadata completed.
  bool metadata_sent_ TESSARO_GUARDED_BY(mu_) = false;
  bool write_failed_ TESSARO_GUARDED_BY(mu_) = false;
  bool writes_closed_ TESSARO_GUARDED_BY(mu_) = false;
  bool read_outstanding_ TESSARO_GUARDED_BY(mu_) = false;
  bool reads_ended_ TESSARO_GUARDED_BY(mu_) = false;
  bool closing_ TESSARO_GUARDED_BY(mu_) = false;
  bool shut_down_ TESSARO_GUARDED_BY(mu_) = false;  // closed: nothing may start
  // Operations started and not yet taken from cq_.
  int ops_in_flight_ TESSARO_GUARDED_BY(mu_) = 0;
  std::deque<Response> responses_ TESSARO_GUARDED_BY(mu_);
  bool metadata_ready_ TESSARO_GUARDED_BY(mu_) = false;
  tessaro_protocol::Metadata metadata_ TESSARO_GUARDED_BY(mu_);
  bool done_ TESSARO_GUARDED_BY(mu_) = false;
  bool answered_ TESSARO_GUARDED_BY(mu_) = false;  // a response came, or an OK end
  bool cancel_called_ TESSARO_GUARDED_BY(mu_) = false;
  grpc::Status status_ TESSARO_GUARDED_BY(mu_);  // written by the finish operation
};

WorkCallQueue::~WorkCallQueue() {
  cq_.Shutdown();
  void* tag;
  bool ok;
  while (cq_.Next(&tag, &ok)) {
  }
}

WorkCall::WorkCall(tessaro_protocol::ApiStub& stub, const tessaro_protocol::Metadata& metadata,
                   std::optional<std::chrono::seconds> deadline,
                   std::shared_ptr<SendQueue> send_queue, std::shared_ptr<Clock> clock,
                   std::shared_ptr<WorkCallQueue> queue)
    : state_(std::make_shared<State>(std::move(send_queue),
                                     clock ? std::move(clock) : DefaultClock(), std::move(queue))) {
  state_->Start(stub, metadata, deadline);
}

WorkCall::~WorkCall() { state_->Close(); }

std::optional<WorkCall::ReadResult> WorkCall::WaitNext(Duration timeout) {
  return state_->WaitNext(timeout);
}

WorkCall::ReadResult WorkCall::Next() { return *state_->WaitNext(std::nullopt); }

std::optional<tessaro_protocol::Metadata> WorkCall::WaitInitialMetadata(Duration timeout) {
  return state_->WaitInitialMetadata(timeout);
}

bool WorkCall::is_active() const { return !state_->ended(); }
bool WorkCall::done() const { return state_->ended(); }
bool WorkCall::cancelled() const { return state_->cancelled(); }
bool WorkCall::answered() const { return state_->answered(); }
void WorkCall::cancel() { state_->Cancel(); }

}  // namespace tessaro_protocol::internal
