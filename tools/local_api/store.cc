/*
 * Maps protobuf messages to SQLite rows and back, copying into columns of their own the few fields
 * that queries filter or sort by. Public writers call OpenBatch() first, so their rows join one
 * transaction that lasts until Commit(); readers use the same connection and open no batch. Writes
 * that need several statements are wrapped in a savepoint, so a failure undoes that unit and not
 * the rest of the batch. Annotations and metrics share one paged reader, which resumes from a
 * row's seq.
 */
#include "store.h"

#include <algorithm>

#include "tessaro_protocol/common/logging.h"

namespace tessaro_local {
namespace {

// Runs at each open, so each statement must be harmless when repeated. `seq` with AUTOINCREMENT
// grows and is not reused after deletes, which makes it fit for ordering and for page positions.
// items.state repeats the state held inside `info` so that it can be queried; the two must be
// written together. The item_id column of annotations and metrics is not here: the constructor
// adds it, for new databases too.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS items (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  state INTEGER NOT NULL,
  info BLOB NOT NULL,
  request BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS outputs (
  item_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  received_ms INTEGER NOT NULL,
  output BLOB NOT NULL,
  PRIMARY KEY (item_id, idx));
CREATE TABLE IF NOT EXISTS chunks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id TEXT NOT NULL,
  response BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS annotations (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  annotation BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS metrics (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  metrics BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS runners (
  runner_id TEXT NOT NULL,
  replica_id TEXT NOT NULL,
  info BLOB NOT NULL,
  PRIMARY KEY (runner_id, replica_id));
)sql";

// Clients read a task's annotations and metrics page by page while runners
// post more: each read must find its rows without a scan. Databases made
// before these columns get them (empty for the rows they hold).
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS annotations_by_task ON annotations (task_id, seq);
CREATE INDEX IF NOT EXISTS annotations_by_item ON annotations (item_id, seq);
CREATE INDEX IF NOT EXISTS metrics_by_task ON metrics (task_id, seq);
CREATE INDEX IF NOT EXISTS metrics_by_item ON metrics (item_id, seq);
)sql";

// Page sizes in rows: a limit of 0 or less gives 1000, and 50000 is cut to 10000.
constexpr int64_t kDefaultPage = 1000;
constexpr int64_t kMaxPage = 10000;
// A page ends once it holds this much, so that it always fits in a message
// a client takes (4 MiB by default in gRPC).
constexpr size_t kMaxPageBytes = 1 << 20;

// Bytes that do not parse throw SqliteError, so callers meet one exception type for database
// trouble and damaged records alike.
template <typename Message>
Message Parse(const std::string& bytes) {
  Message message;
  if (!message.ParseFromString(bytes)) throw SqliteError("corrupt record in the database");
  return message;
}

}  // namespace

// The order matters: the indexes name item_id, so the column must exist before they are created,
// and the tables before the column. This runs outside a batch, so the steps take effect at once
// and Commit() has nothing to do with them.
Store::Store(const std::string& path, int max_record_bytes) : db_(path) {
  if (max_record_bytes > 0) db_.SetMaxLength(max_record_bytes);
  db_.Exec(kSchema);
  for (const char* table : {"annotations", "metrics"}) {
    // ALTER TABLE has no IF NOT EXISTS for columns, so without this check the second open of a
    // database would fail. SQLite also demands a non-null default for a NOT NULL column added this
    // way.
    if (!HasColumn(table, "item_id")) {
      db_.Exec(std::string("ALTER TABLE ") + table +
               " ADD COLUMN item_id TEXT NOT NULL DEFAULT ''");
    }
  }
  db_.Exec(kIndexes);
  checkpointer_.emplace(db_, path);
}

Store::~Store() {
  checkpointer_.reset();  // no checkpoint races the last commit
  Commit();
}

void Store::OpenBatch() {
  if (BatchLost()) {
    tessaro_protocol::logging::GetLogger().error(
        "The database rolled back writes that were not committed yet after an error");
    // The lost transaction must be forgotten here, or the return below would let the next write
    // run outside any transaction.
    batch_open_ = false;
  }
  if (batch_open_) return;
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at a
  // later statement. If it throws, batch_open_ stays false and the next write tries again.
  db_.Run("BEGIN IMMEDIATE");
  batch_open_ = true;
  // The time of the batch's first write; writes that join later do not move it.
  batch_opened_at_ = std::chrono::steady_clock::now();
}

// Reports database errors by its result and the log, not by throwing SqliteError, which lets the
// destructor call it. With no batch open it returns true.
bool Store::Commit() {
  if (!batch_open_) return true;
  if (BatchLost()) {
    batch_open_ = false;
    tessaro_protocol::logging::GetLogger().error(
        "The database rolled back writes that were not committed yet after an error");
    return false;
  }
  try {
    db_.Run("COMMIT");
    batch_open_ = false;
    return true;
  } catch (const SqliteError& e) {
    tessaro_protocol::logging::GetLogger().error("Cannot commit to the database: %s", e.what());
  }
  try {
    // A failed COMMIT may leave the transaction open or may already have ended it. ROLLBACK is
    // itself an error when none is open, hence the check.
    if (!db_.autocommit()) db_.Exec("ROLLBACK");
  } catch (const SqliteError&) {
    // The connection ends the transaction when it closes.
  }
  batch_open_ = false;
  return false;
}

bool Store::HasColumn(const std::string& table, const std::string& column) {
  SqliteStatement info = db_.Prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  info.Bind(1, table).Bind(2, column);
  return info.Step();
}

// A duplicate id breaks the UNIQUE constraint and throws before the count is touched. If the count
// has not been read yet it stays unset, and ItemCount() will find this row by itself.
void Store::InsertItem(const ItemInfo& info, const tessaro_grpc::RunnerItem& request) {
  OpenBatch();
  db_.Prepare("INSERT INTO items (id, state, info, request) VALUES (?, ?, ?, ?)")
      .Bind(1, info.item_id())
      .Bind(2, static_cast<int64_t>(info.state()))
      .BindBlob(3, info.SerializeAsString())
      .BindBlob(4, request.SerializeAsString())
      .Run();
  if (item_count_) ++*item_count_;
}

// Leaves the request and seq as they are, so an item keeps its place in the listings. An id
// without a row changes nothing and raises no error.
void Store::UpdateItem(const ItemInfo& info) {
  OpenBatch();
  db_.Prepare("UPDATE items SET state = ?, info = ? WHERE id = ?")
      .Bind(1, static_cast<int64_t>(info.state()))
      .BindBlob(2, info.SerializeAsString())
      .Bind(3, info.item_id())
      .Run();
}

bool Store::HasItem(const std::string& item_id) {
  return db_.Prepare("SELECT 1 FROM items WHERE id = ?").Bind(1, item_id).Step();
}

// An unknown id gives nullopt, while a row that cannot be parsed throws.
std::optional<ItemInfo> Store::GetItem(const std::string& item_id) {
  SqliteStatement select = db_.Prepare("SELECT info FROM items WHERE id = ?");
  select.Bind(1, item_id);
  if (!select.Step()) return std::nullopt;
  return Parse<ItemInfo>(select.ColumnBlob(0));
}

std::optional<tessaro_grpc::RunnerItem> Store::GetRequest(const std::string& item_id) {
  SqliteStatement select = db_.Prepare("SELECT request FROM items WHERE id = ?");
  select.Bind(1, item_id);
  if (!select.Step()) return std::nullopt;
  return Parse<tessaro_grpc::RunnerItem>(select.ColumnBlob(0));
}

std::vector<ItemInfo> Store::ListItems(int limit) {
  SqliteStatement select = db_.Prepare("SELECT info FROM items ORDER BY seq DESC LIMIT ?");
  // SQLite reads a negative LIMIT as no limit, whereas LIMIT 0 would return no rows.
  select.Bind(1, static_cast<int64_t>(limit > 0 ? limit : -1));
  std::vector<ItemInfo> items;
  while (select.Step()) items.push_back(Parse<ItemInfo>(select.ColumnBlob(0)));
  return items;
}

std::vector<ItemInfo> Store::ItemsInState(ItemState state) {
  SqliteStatement select = db_.Prepare("SELECT info FROM items WHERE state = ? ORDER BY seq");
  select.Bind(1, static_cast<int64_t>(state));
  std::vector<ItemInfo> items;
  while (select.Step()) items.push_back(Parse<ItemInfo>(select.ColumnBlob(0)));
  return items;
}

int64_t Store::ItemCount() {
  // COUNT(*) reads the whole table, and a new item id needs the count.
  if (!item_count_) {
    SqliteStatement select = db_.Prepare("SELECT COUNT(*) FROM items");
    // COUNT(*) yields one row even for an empty table, so the result of Step() needs no check.
    select.Step();
    item_count_ = select.ColumnInt(0);
  }
  return *item_count_;
}

void Store::AddChunk(const std::string& item_id,
                     const tessaro_grpc::MultiRunnerItemResponse& chunk) {
  OpenBatch();
  db_.Prepare("INSERT INTO chunks (item_id, response) VALUES (?, ?)")
      .Bind(1, item_id)
      .BindBlob(2, chunk.SerializeAsString())
      .Run();
}

// Returned in the order they were added, which seq records. An item without chunks gives an empty
// vector.
std::vector<tessaro_grpc::MultiRunnerItemResponse> Store::Chunks(const std::string& item_id) {
  SqliteStatement select =
      db_.Prepare("SELECT response FROM chunks WHERE item_id = ? ORDER BY seq");
  select.Bind(1, item_id);
  std::vector<tessaro_grpc::MultiRunnerItemResponse> chunks;
  while (select.Step()) {
    chunks.push_back(Parse<tessaro_grpc::MultiRunnerItemResponse>(select.ColumnBlob(0)));
  }
  return chunks;
}

void Store::DeleteChunks(const std::string& item_id) {
  OpenBatch();
  db_.Prepare("DELETE FROM chunks WHERE item_id = ?").Bind(1, item_id).Run();
}

// The output row and the item's info are kept or undone together. An index already stored for the
// item breaks the primary key and throws; the savepoint then undoes this call while earlier writes
// of the batch stay. UpdateItem() finds the batch open and joins it.
void Store::AddOutput(const ItemInfo& info, const StoredOutput& output) {
  OpenBatch();
  SqliteSavepoint unit(db_);
  db_.Prepare("INSERT INTO outputs (item_id, idx, received_ms, output) VALUES (?, ?, ?, ?)")
      .Bind(1, info.item_id())
      .Bind(2, static_cast<int64_t>(output.index))
      .Bind(3, output.received_at_ms)
      .BindBlob(4, output.output.SerializeAsString())
      .Run();
  UpdateItem(info);
  unit.Release();
}

// `from_index` is inclusive: with outputs 0, 1 and 2 stored, 1 returns the last two.
std::vector<StoredOutput> Store::Outputs(const std::string& item_id, int32_t from_index) {
  SqliteStatement select = db_.Prepare(
      "SELECT idx, received_ms, output FROM outputs WHERE item_id = ? AND idx >= ? ORDER BY idx");
  select.Bind(1, item_id).Bind(2, static_cast<int64_t>(from_index));
  std::vector<StoredOutput> outputs;
  while (select.Step()) {
    outputs.push_back({static_cast<int32_t>(select.ColumnInt(0)), select.ColumnInt(1),
                       Parse<tessaro_grpc::RunnerItemOutput>(select.ColumnBlob(2))});
  }
  return outputs;
}

void Store::AddAnnotations(const std::vector<tessaro_grpc::Annotation>& annotations,
                           const std::string& item_id) {
  OpenBatch();
  SqliteSavepoint unit(db_);
  // Declared after `unit`, so on an exception it is destroyed first and the insert is reset before
  // the savepoint rolls back.
  SqliteStatement insert =
      db_.Prepare("INSERT INTO annotations (task_id, item_id, annotation) VALUES (?, ?, ?)");
  for (const auto& annotation : annotations) {
    insert.Bind(1, annotation.task_id())
        .Bind(2, item_id)
        .BindBlob(3, annotation.SerializeAsString())
        .Run();
    // Without this the next round's Bind() would fail, as the statement has already been stepped.
    insert.Reset();
  }
  unit.Release();
}

// `table` and `column` become part of the SQL text, since names cannot be bound, so they must be
// fixed strings as in the two callers. Paging goes by position, not by offset: with rows 41 and 45
// and a limit of 1, after = 40 returns 41 and sets next_after to 41, and the next call returns 45.
// Rows added in between do not shift a page.
template <typename Message>
std::vector<Message> Store::Page(const std::string& table, const std::string& column,
                                 const PageQuery& query, int64_t* next_after) {
  // One statement per filter, each served by its index.
  std::string sql = "SELECT seq, " + column + " FROM " + table + " WHERE seq > ?";
  if (!query.item_id.empty()) {
    sql += " AND item_id = ?";
  } else if (!query.task_id.empty()) {
    sql += " AND task_id = ?";
  }
  sql += " ORDER BY seq LIMIT ?";
  SqliteStatement select = db_.Prepare(sql);
  int bind = 1;
  select.Bind(bind++, query.after);
  // Must take the same branch as the building of the SQL above, so that the parameters match their
  // placeholders.
  if (!query.item_id.empty()) {
    select.Bind(bind++, query.item_id);
  } else if (!query.task_id.empty()) {
    select.Bind(bind++, query.task_id);
  }
  select.Bind(bind, query.limit <= 0 ? kDefaultPage : std::min<int64_t>(query.limit, kMaxPage));
  std::vector<Message> rows;
  *next_after = query.after;
  size_t bytes = 0;
  // The size is tested before stepping, so a row that was read is not dropped and a single
  // oversized one still gets through. With blobs of 600 KiB, the page ends after two, at 1200 KiB.
  // A page shorter than the limit therefore does not mean the end; an empty one does.
  while (bytes < kMaxPageBytes && select.Step()) {
    *next_after = select.ColumnInt(0);
    const std::string blob = select.ColumnBlob(1);
    bytes += blob.size();
    rows.push_back(Parse<Message>(blob));
  }
  return rows;
}

std::vector<tessaro_grpc::Annotation> Store::Annotations(const PageQuery& query,
                                                         int64_t* next_after) {
  return Page<tessaro_grpc::Annotation>("annotations", "annotation", query, next_after);
}

// One INSERT is atomic by itself, so no savepoint is needed.
void Store::AddMetrics(const tessaro_grpc::RunnerReplicaTaskMetrics& metrics,
                       const std::string& item_id) {
  OpenBatch();
  db_.Prepare("INSERT INTO metrics (task_id, item_id, metrics) VALUES (?, ?, ?)")
      .Bind(1, metrics.task_id())
      .Bind(2, item_id)
      .BindBlob(3, metrics.SerializeAsString())
      .Run();
}

std::vector<tessaro_grpc::RunnerReplicaTaskMetrics> Store::Metrics(const PageQuery& query,
                                                                   int64_t* next_after) {
  return Page<tessaro_grpc::RunnerReplicaTaskMetrics>("metrics", "metrics", query, next_after);
}

// `excluded` is the row the INSERT tried to add: a known pair of ids gets its info replaced whole,
// not merged.
void Store::UpsertRunner(const RunnerInfo& runner) {
  OpenBatch();
  db_.Prepare(
         "INSERT INTO runners (runner_id, replica_id, info) VALUES (?, ?, ?) "
         "ON CONFLICT (runner_id, replica_id) DO UPDATE SET info = excluded.info")
      .Bind(1, runner.runner_id())
      .Bind(2, runner.runner_replica_id())
      .BindBlob(3, runner.SerializeAsString())
      .Run();
}

// Sorted by id, so the order does not depend on when runners were recorded.
std::vector<RunnerInfo> Store::Runners() {
  SqliteStatement select = db_.Prepare("SELECT info FROM runners ORDER BY runner_id, replica_id");
  std::vector<RunnerInfo> runners;
  while (select.Step()) runners.push_back(Parse<RunnerInfo>(select.ColumnBlob(0)));
  return runners;
}

}  // namespace tessaro_local
