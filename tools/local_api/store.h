// The local API's persistent state in one SQLite file: items (their info
// and the request a runner gets), their outputs, annotations, task metrics
// and the runners seen. Messages are stored serialized.
//
// Writes are grouped: the first write after a commit opens a transaction,
// and Commit() ends it. A commit is what survives a kill of the process (in
// WAL mode with synchronous = NORMAL; not a power loss), so the owner
// commits before anyone outside learns of what was written; grouping spares
// the many commits a busy server would otherwise make per item. Reads see
// what is not committed yet. The log is copied back into the file off the
// writer's path (see wal_checkpointer.h).
//
// Thread-safety: thread-compatible; the Hub calls it under its own mutex.
#ifndef TESSARO_TOOLS_LOCAL_API_STORE_H_
#define TESSARO_TOOLS_LOCAL_API_STORE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_db.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_local/local_api.pb.h"
#include "wal_checkpointer.h"

namespace tessaro_local {

struct StoredOutput {
  int32_t index;
  int64_t received_at_ms;
  tessaro_grpc::RunnerItemOutput output;
};

// Which annotations or metrics to read, a page at a time.
struct PageQuery {
  std::string task_id;  // empty: every task's
  std::string item_id;  // set: only the run of this item (task_id is then not looked at)
  int64_t after = 0;    // rows after this position
  int64_t limit = 0;    // 0: a default page; capped
};

class Store {
 public:
  // Opens or creates the database at `path` and its tables, and brings the
  // tables of an older one up to date. `max_record_bytes` > 0 lowers the
  // largest string or blob the database takes (SQLite's length limit).
  explicit Store(const std::string& path, int max_record_bytes = 0);
  // Commits what is pending.
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Commits the writes since the last commit, if any. False when they are
  // lost: the commit failed, or SQLite had rolled them back after an error
  // (both logged).
  bool Commit();
  // Whether writes wait for Commit(), and since when.
  bool has_uncommitted() const { return batch_open_; }
  std::chrono::steady_clock::time_point uncommitted_since() const { return batch_opened_at_; }

  // Adds a new item; its id must be free.
  void InsertItem(const ItemInfo& info, const tessaro_grpc::RunnerItem& request);
  void UpdateItem(const ItemInfo& info);
  bool HasItem(const std::string& item_id);
  std::optional<ItemInfo> GetItem(const std::string& item_id);
  std::optional<tessaro_grpc::RunnerItem> GetRequest(const std::string& item_id);
  // Newest first; all when `limit` <= 0.
  std::vector<ItemInfo> ListItems(int limit);
  // Items in `state`, oldest first.
  std::vector<ItemInfo> ItemsInState(ItemState state);
  // Counted once, then kept up to date by InsertItem.
  int64_t ItemCount();

  // The request stream of a STREAMING_STREAMING item that no runner took
  // yet: its further chunks and its end, as the runner will get them.
  void AddChunk(const std::string& item_id, const tessaro_grpc::MultiRunnerItemResponse& chunk);
  std::vector<tessaro_grpc::MultiRunnerItemResponse> Chunks(const std::string& item_id);
  void DeleteChunks(const std::string& item_id);

  // Stores output `index` of `item_id` and the item's new info together.
  void AddOutput(const ItemInfo& info, const StoredOutput& output);
  std::vector<StoredOutput> Outputs(const std::string& item_id, int32_t from_index);

  // `item_id`: the run that uploaded them; empty when not known.
  void AddAnnotations(const std::vector<tessaro_grpc::Annotation>& annotations,
                      const std::string& item_id);
  // In upload order. `next_after` is set to the position of the last one
  // returned (or query.after when none).
  std::vector<tessaro_grpc::Annotation> Annotations(const PageQuery& query, int64_t* next_after);

  void AddMetrics(const tessaro_grpc::RunnerReplicaTaskMetrics& metrics,
                  const std::string& item_id);
  std::vector<tessaro_grpc::RunnerReplicaTaskMetrics> Metrics(const PageQuery& query,
                                                              int64_t* next_after);

  // Records (or refreshes) a runner by its runner and replica id.
  void UpsertRunner(const RunnerInfo& runner);
  std::vector<RunnerInfo> Runners();

 private:
  bool HasColumn(const std::string& table, const std::string& column);
  // Opens the transaction the next writes join, unless one is open.
  void OpenBatch();
  // The open transaction is gone without a commit: SQLite rolls a
  // transaction back by itself after some errors (I/O, a full disk).
  bool BatchLost() const { return batch_open_ && db_.autocommit(); }
  template <typename Message>
  std::vector<Message> Page(const std::string& table, const std::string& column,
                            const PageQuery& query, int64_t* next_after);

  SqliteDb db_;
  std::optional<WalCheckpointer> checkpointer_;  // destroyed before db_
  std::optional<int64_t> item_count_;
  bool batch_open_ = false;
  std::chrono::steady_clock::time_point batch_opened_at_;
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_STORE_H_
