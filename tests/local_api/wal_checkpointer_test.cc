// The checkpoints of the store's log, off the writer's path: the log stays
// bounded under a steady stream of commits, and nothing committed is lost.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "local_api/sqlite_db.h"
#include "local_api/wal_checkpointer.h"
#include "support/temp_dir.h"

namespace tessaro_local {
namespace {

using tessaro_protocol::testing::ScopedTempDir;

TEST(WalCheckpointerTest, TheLogStaysBoundedUnderSteadyCommitsAndKeepsEveryRow) {
  ScopedTempDir dir("wal-checkpointer-test");
  const std::string path = (dir.path() / "db.sqlite").string();
  constexpr int kPages = 50;
  constexpr int kRows = 3000;  // a commit each: some 100 times kPages pages without checkpoints
  {
    SqliteDb db(path);
    db.Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)");
    WalCheckpointer checkpointer(db, path, kPages);
    const std::string payload(512, 'x');
    for (int i = 0; i < kRows; ++i) {
      db.Prepare("INSERT INTO t (payload) VALUES (?)").BindBlob(1, payload).Run();
    }
    EXPECT_GT(checkpointer.checkpoints(), 0);
    // Room for the catch-up bound and the commits while it is reached.
    const auto wal_bytes = std::filesystem::file_size(path + "-wal");
    EXPECT_LT(wal_bytes, 2u * WalCheckpointer::kCatchUpFactor * kPages * 4096) << wal_bytes;
  }
  SqliteDb db(path);
  SqliteStatement count = db.Prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.ColumnInt(0), kRows);
}

TEST(SqliteDbTest, AStatementInUseIsNotLentTwice) {
  ScopedTempDir dir("sqlite-db-test");
  SqliteDb db((dir.path() / "db.sqlite").string());
  db.Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2);");
  const char* sql = "SELECT n FROM t ORDER BY n";
  SqliteStatement outer = db.Prepare(sql);
  ASSERT_TRUE(outer.Step());
  {
    // The same text while the first is half-stepped: a statement of its own.
    SqliteStatement inner = db.Prepare(sql);
    ASSERT_TRUE(inner.Step());
    EXPECT_EQ(inner.ColumnInt(0), 1);
  }
  EXPECT_EQ(outer.ColumnInt(0), 1);
  ASSERT_TRUE(outer.Step());
  EXPECT_EQ(outer.ColumnInt(0), 2);
  // Given back, the cached one starts over from the first row.
  {
    SqliteStatement again = db.Prepare("SELECT n FROM t WHERE n > ? ORDER BY n");
    again.Bind(1, int64_t{0});
    ASSERT_TRUE(again.Step());
  }
  SqliteStatement again = db.Prepare("SELECT n FROM t WHERE n > ? ORDER BY n");
  again.Bind(1, int64_t{1});
  ASSERT_TRUE(again.Step());
  EXPECT_EQ(again.ColumnInt(0), 2);
}

}  // namespace
}  // namespace tessaro_local
