// The directory of a server's database, held exclusively for the server's
// lifetime through an flock on a lock file in it, so that two servers never
// share one database. A temporary directory made for the server is its own:
// it is removed with everything in it when the server lets it go.
//
// Thread-safety: thread-compatible; owned by the server.
#ifndef TESSARO_TOOLS_LOCAL_API_DATA_DIR_H_
#define TESSARO_TOOLS_LOCAL_API_DATA_DIR_H_

#include <stdexcept>
#include <string>

namespace tessaro_local {

// Another server holds the directory.
class DataDirBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataDir {
 public:
  // Locks `path`, creating it if needed; an empty path makes a fresh
  // temporary directory. Throws DataDirBusy when another process holds it,
  // std::runtime_error when it cannot be made or locked.
  explicit DataDir(const std::string& path);
  // Lets go of the lock; removes a temporary directory made by the
  // constructor.
  ~DataDir();

  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  const std::string& path() const { return path_; }
  std::string database_path() const { return path_ + "/local_api.db"; }

 private:
  void Lock();
  void RemoveTemporary();

  std::string path_;
  bool temporary_ = false;  // made by the constructor, removed by the destructor
  int lock_fd_ = -1;
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_DATA_DIR_H_
