// A thin RAII layer over SQLite: a connection, prepared statements with
// typed binds and columns, and savepoints that roll back unless released.
// Errors throw SqliteError with SQLite's message.
//
// Thread-safety: thread-compatible. A SqliteDb and its statements must be
// used by one thread at a time; the owner serialises access.
#ifndef TESSARO_TOOLS_LOCAL_API_SQLITE_DB_H_
#define TESSARO_TOOLS_LOCAL_API_SQLITE_DB_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace tessaro_local {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqliteStatement;

class SqliteDb {
 public:
  // Opens (creating if needed) the database file at `path`.
  explicit SqliteDb(const std::string& path);
  ~SqliteDb();

  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Runs `sql` (one or more statements without parameters).
  void Exec(const std::string& sql);
  // Each distinct `sql` is compiled once and kept for the connection's life:
  // compiling costs more than running the statements the store uses. The
  // statement returned is lent; it is reset when it goes out of scope. While
  // it is out, the same `sql` gets a statement of its own.
  SqliteStatement Prepare(std::string_view sql);
  // Runs one statement without parameters, compiled once as by Prepare():
  // for the statements of every transaction (BEGIN, COMMIT, SAVEPOINT).
  void Run(std::string_view sql);
  // Lowers the largest string or blob the connection takes; a write of a
  // larger one fails ("string or blob too big").
  void SetMaxLength(int bytes);
  // Rows changed by the last statement.
  int Changes() const;
  // Whether no transaction is open (SQLite's autocommit mode).
  bool autocommit() const;

  sqlite3* handle() { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  // Finds keys by string_view without building a std::string.
  struct Hash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
};

// A prepared statement. Binds are 1-based, columns 0-based, as in SQLite.
class SqliteStatement {
 public:
  SqliteStatement(SqliteDb& db, std::string_view sql);
  // Borrows `stmt` of `db`'s cache; `lent` is cleared when it is given back.
  SqliteStatement(SqliteDb& db, sqlite3_stmt* stmt, bool* lent);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement& operator=(SqliteStatement&&) = delete;

  SqliteStatement& Bind(int index, int64_t value);
  SqliteStatement& Bind(int index, std::string_view text);
  // Binds bytes as a BLOB (serialized messages).
  SqliteStatement& BindBlob(int index, std::string_view bytes);

  // Steps once: true when a row is ready, false when done.
  bool Step();
  // Steps to the end, for statements without rows.
  void Run();
  // Clears binds and rewinds, for another use.
  void Reset();

  int64_t ColumnInt(int column) const;
  std::string ColumnText(int column) const;
  std::string ColumnBlob(int column) const;

 private:
  SqliteDb* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* lent_ = nullptr;  // set for a statement of the cache
};

// Makes the writes between its construction and Release() one unit inside
// a transaction that is already open: SAVEPOINT now, and at destruction
// without Release() a ROLLBACK TO it, which undoes those writes only.
class SqliteSavepoint {
 public:
  explicit SqliteSavepoint(SqliteDb& db);
  ~SqliteSavepoint();
  SqliteSavepoint(const SqliteSavepoint&) = delete;
  SqliteSavepoint& operator=(const SqliteSavepoint&) = delete;

  void Release();

 private:
  SqliteDb& db_;
  bool done_ = false;
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_SQLITE_DB_H_
