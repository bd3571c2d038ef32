// The temporary directory of the tests: fresh, under TMPDIR, and gone with
// everything in it, but only in the process that made it.
#include "support/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tessaro_protocol::testing {
namespace {

namespace fs = std::filesystem;

TEST(ScopedTempDirTest, MakesAFreshDirectoryUnderTmpdirAndRemovesItsWholeTree) {
  // Made before TMPDIR changes and, being declared first, destroyed last, so it outlives the
  // directories made inside it.
  ScopedTempDir base("base");
  ScopedEnv env;
  env.Set("TMPDIR", base.path().string());
  fs::path made;
  {
    ScopedTempDir a("probe");
    ScopedTempDir b("probe");
    // Copied, because the path is checked after `a` is gone.
    made = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), base.path());
    EXPECT_TRUE(a.path().filename().string().starts_with("probe-"));
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    // A nested file makes sure that only a recursive removal passes the check below.
    fs::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "deeper" / "file") << "x";
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST(ScopedTempDirTest, ADirectoryAlreadyGoneIsNoError) {
  auto dir = std::make_unique<ScopedTempDir>();
  // The destructor then finds nothing to remove, which remove_all does not count as an error.
  fs::remove_all(dir->path());
  dir.reset();
}

TEST(ScopedTempDirTest, AForkedChildLeavesTheParentsDirectoryInPlace) {
  auto dir = std::make_unique<ScopedTempDir>();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit() skips destructors, so the child runs this one by hand.
    dir.reset();
    ::_exit(0);
  }
  // A child that crashed would leave the directory too, so its exit status is checked first.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::is_directory(dir->path()));
}

}  // namespace
}  // namespace tessaro_protocol::testing
