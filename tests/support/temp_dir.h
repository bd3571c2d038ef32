// A fresh directory for the files of a test, gone with everything in it
// when the test is done.
#ifndef TESSARO_TESTS_SUPPORT_TEMP_DIR_H_
#define TESSARO_TESTS_SUPPORT_TEMP_DIR_H_

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tessaro_protocol::testing {

// Makes a unique, empty directory under the system temporary directory
// (TMPDIR, else /tmp) and removes the whole tree in its destructor.
//
// Threads: made and destroyed by one thread; path() never changes, so any
// thread may read it. No other state.
class ScopedTempDir {
 public:
  // The directory's name starts with `prefix`. Throws std::runtime_error
  // when it cannot be made.
  explicit ScopedTempDir(const std::string& prefix = "tessaro-test");
  // Never throws: a tree that cannot be removed is left behind.
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  // A forked child that exits normally runs destructors too; only the
  // process that made the directory removes it.
  pid_t owner_;
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_TEMP_DIR_H_
