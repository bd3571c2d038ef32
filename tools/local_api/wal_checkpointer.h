// Copies a database's write-ahead log back into the database file on a
// thread of its own, so that a commit never waits for it.
//
// SQLite checkpoints by itself in the commit that fills the log past a
// size, and with synchronous = NORMAL a checkpoint syncs both files to
// disk: milliseconds that every caller queued behind that commit would
// wait too. The checkpointer takes over: the writer's connection only
// signals it, and it checkpoints through a connection of its own, which
// lets the writer go on appending meanwhile (a passive checkpoint).
//
// Under a steady stream of commits the log still grows until the writer
// checkpoints what little is left itself (see kCatchUpFactor), which
// bounds it at a few tens of MiB.
//
// What a commit promises is unchanged: in WAL mode with synchronous =
// NORMAL a committed transaction survives the process being killed (it is
// in the log, which the next open replays); a power loss may lose the
// last ones. Checkpoints only bound the log's size.
//
// Thread-safety: construct and destroy on the writer's thread; the thread
// is owned and joined by the object.
#ifndef TESSARO_TOOLS_LOCAL_API_WAL_CHECKPOINTER_H_
#define TESSARO_TOOLS_LOCAL_API_WAL_CHECKPOINTER_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sqlite_db.h"

namespace tessaro_local {

class WalCheckpointer {
 public:
  // A log this many times `pages` long is checkpointed by the writer.
  static constexpr int kCatchUpFactor = 10;

  // Takes over the checkpoints of `writer`, the connection that writes the
  // database at `path`, once its log holds `pages` pages.
  WalCheckpointer(SqliteDb& writer, const std::string& path, int pages = 1000);
  // Gives the checkpoints back to `writer` (which must still be open).
  ~WalCheckpointer();

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints done so far.
  int checkpoints();

 private:
  static int OnCommit(void* self, sqlite3* db, const char* schema, int pages);
  void Loop();

  SqliteDb& writer_;
  SqliteDb own_;  // used by the thread only
  const int pages_;
  int next_at_ = 0;  // the log size that asks for the next checkpoint; writer only
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;   // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  int done_ = 0;       // guarded by mu_
  std::thread thread_;
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_WAL_CHECKPOINTER_H_
