/*
 * Wraps one SQLite connection so that failures surface as exceptions and compiled statements are
 * reused. Prepare() lends a cached statement to a SqliteStatement, whose destructor rewinds it and
 * clears its lent flag; when that statement is already out, the caller gets a private one that is
 * finalized instead. Savepoints run their SQL on the same connection. Borrowed statements must be
 * gone before their SqliteDb, whose destructor finalizes the cache and then closes.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

namespace tessaro_local {
namespace {

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw SqliteError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // SQLite usually hands back a handle even when opening fails. The message is copied out of it
  // before the close, and the close happens here because a destructor does not run when its
  // constructor throws.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("cannot open database " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
}

SqliteDb::~SqliteDb() {
  // sqlite3_close() refuses a connection that still has unfinalized statements, so these go first.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close(db_);
}

void SqliteDb::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw SqliteError("sqlite: " + message);
  }
}

void SqliteDb::Run(std::string_view sql) { Prepare(sql).Run(); }

SqliteStatement SqliteDb::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    Cached cached;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &cached.stmt, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(cached.stmt);
      Fail(db_, "cannot prepare '" + std::string(sql) + "'");
    }
    it = cache_.emplace(std::string(sql), cached).first;
  }
  // The cached statement is in use; rebinding or stepping it here would disturb its borrower.
  if (it->second.lent) return SqliteStatement(*this, sql);
  it->second.lent = true;
  // The pointer to the flag stays valid as entries are added: a rehash of an unordered_map does
  // not move its elements.
  return SqliteStatement(*this, it->second.stmt, &it->second.lent);
}

void SqliteDb::SetMaxLength(int bytes) { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, bytes); }

int SqliteDb::Changes() const { return sqlite3_changes(db_); }

bool SqliteDb::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

SqliteStatement::SqliteStatement(SqliteDb& db, std::string_view sql) : db_(&db) {
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    Fail(db.handle(), "cannot prepare '" + std::string(sql) + "'");
  }
}

SqliteStatement::SqliteStatement(SqliteDb& db, sqlite3_stmt* stmt, bool* lent)
    : db_(&db), stmt_(stmt), lent_(lent) {}

SqliteStatement::~SqliteStatement() {
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset also ends the read a half-stepped SELECT holds open.
  sqlite3_reset(stmt_);
  // A reset keeps the bound values, so without this the next borrower could run with leftovers.
  sqlite3_clear_bindings(stmt_);
  *lent_ = false;
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), lent_(other.lent_) {
  other.stmt_ = nullptr;
  other.lent_ = nullptr;
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Fail(db_->handle(), "bind");
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so a temporary may be passed.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    Fail(db_->handle(), "bind");
  }
  return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob still binds as a blob, not as NULL.
  if (sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail(db_->handle(), "bind");
  }
  return *this;
}

bool SqliteStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_->handle(), "sqlite step");
}

void SqliteStatement::Run() {
  while (Step()) {
  }
}

// Needed between two runs of one statement: SQLite rejects binds on a statement that was stepped
// and not reset.
void SqliteStatement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t SqliteStatement::ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::ColumnText(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (!text) return "";
  // The length is asked for after the text, since fetching the text may convert the value. Passing
  // it keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
}

std::string SqliteStatement::ColumnBlob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  if (!blob) return "";
  return std::string(static_cast<const char*>(blob), sqlite3_column_bytes(stmt_, column));
}

SqliteSavepoint::SqliteSavepoint(SqliteDb& db) : db_(db) { db_.Run("SAVEPOINT unit"); }

SqliteSavepoint::~SqliteSavepoint() {
  if (done_) return;
  try {
    // ROLLBACK TO undoes the writes but leaves the savepoint on SQLite's stack; RELEASE then
    // removes it.
    db_.Exec("ROLLBACK TO unit; RELEASE unit");
  } catch (const SqliteError&) {
    // SQLite rolled the whole transaction back already (an I/O error, say);
    // the owner of the transaction finds it gone.
  }
}

void SqliteSavepoint::Release() {
  db_.Run("RELEASE unit");
  // Reached only when RELEASE worked; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace tessaro_local
