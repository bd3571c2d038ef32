#include "wal_checkpointer.h"

#include <algorithm>

#include <sqlite3.h>

#include "tessaro_protocol/common/logging.h"

namespace tessaro_local {

WalCheckpointer::WalCheckpointer(SqliteDb& writer, const std::string& path, int pages)
    : writer_(writer), own_(path), pages_(pages) {
  // Replaces SQLite's own checkpoint after commits (also a WAL hook).
  sqlite3_wal_hook(writer_.handle(), &WalCheckpointer::OnCommit, this);
  thread_ = std::thread([this] { Loop(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  sqlite3_wal_autocheckpoint(writer_.handle(), pages_);
}

int WalCheckpointer::checkpoints() {
  std::lock_guard lock(mu_);
  return done_;
}

int WalCheckpointer::OnCommit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  // The log starts over once a checkpoint has copied all of it.
  if (pages < checkpointer->next_at_ - checkpointer->pages_) checkpointer->next_at_ = 0;
  if (pages < std::max(checkpointer->pages_, checkpointer->next_at_)) return SQLITE_OK;
  // A log that outgrew the last checkpoint asks again only after another
  // `pages_` pages: asking on every commit would cost the writer a thread
  // switch per commit.
  checkpointer->next_at_ = pages + checkpointer->pages_;
  if (pages >= kCatchUpFactor * checkpointer->pages_) {
    // SQLite starts the log over only once all of it is in the file, which
    // a checkpoint beside a steady stream of commits never quite reaches:
    // the writer copies the few pages left itself, as SQLite would, rather
    // than let the log grow without end.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  {
    std::lock_guard lock(checkpointer->mu_);
    checkpointer->due_ = true;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return due_ || stop_; });
    if (stop_) return;
    due_ = false;
    lock.unlock();
    const int rc = sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             nullptr, nullptr);
    // Busy: another checkpoint runs; the next commit asks again.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      tessaro_protocol::logging::GetLogger().warning("Checkpoint of the database failed: %s",
                                                     sqlite3_errmsg(own_.handle()));
    }
    lock.lock();
    ++done_;
  }
}

}  // namespace tessaro_local
