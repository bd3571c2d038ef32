/*
 * Collects log records through an observer registered with the logging library. The observer
 * appends a copy of each record to State and wakes waiters; the query methods scan that list under
 * the same mutex. Records are not removed, so a match stays a match for the life of the capture.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tessaro_protocol::testing {

struct LogCapture::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<tessaro_protocol::logging::LogRecord> records;  // guarded by mu
};

namespace {

bool Has(const tessaro_protocol::logging::LogRecord& record, std::string_view substring) {
  // An empty substring matches every record.
  return record.message.find(substring) != std::string::npos;
}

}  // namespace

LogCapture::LogCapture()
    : state_(std::make_shared<State>()),
      saved_level_(tessaro_protocol::logging::GetLogger().level()) {
  // The old level was already saved in the initializer list; setting this first would lose it.
  tessaro_protocol::logging::GetLogger().SetLevel(tessaro_protocol::logging::Level::kDebug);
  observer_id_ = tessaro_protocol::logging::AddLineObserver(
      [state = state_](const tessaro_protocol::logging::LogRecord& record) {
        {
          std::lock_guard<std::mutex> lock(state->mu);
          state->records.push_back(record);
        }
        state->cv.notify_all();
      });
}

LogCapture::~LogCapture() {
  tessaro_protocol::logging::RemoveLineObserver(observer_id_);
  tessaro_protocol::logging::GetLogger().SetLevel(saved_level_);
}

std::vector<tessaro_protocol::logging::LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->records;
}

// Takes no lock itself: Count locks the mutex, which is not recursive.
bool LogCapture::Contains(std::string_view substring) const { return Count(substring) > 0; }

bool LogCapture::Contains(tessaro_protocol::logging::Level level,
                          std::string_view substring) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::any_of(state_->records.begin(), state_->records.end(), [&](const auto& record) {
    return record.level == level && Has(record, substring);
  });
}

int LogCapture::Count(std::string_view substring) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(
      std::count_if(state_->records.begin(), state_->records.end(),
                    [&](const auto& record) { return Has(record, substring); }));
}

bool LogCapture::WaitFor(std::string_view substring, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  // The list is checked before the first sleep, so a message captured before this call counts as
  // well.
  return state_->cv.wait_for(lock, timeout, [&] {
    return std::any_of(state_->records.begin(), state_->records.end(),
                       [&](const auto& record) { return Has(record, substring); });
  });
}

}  // namespace tessaro_protocol::testing
