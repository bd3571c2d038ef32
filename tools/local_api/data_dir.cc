/*
 * Prepares a server's data directory and holds an flock on a file in it until destruction. The
 * constructor picks the given path or makes a temporary one, then Lock creates, resolves and locks
 * it.
 */
#include "data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tessaro_local {
namespace {

std::string MakeTempDir() {
  std::error_code ignored;
  std::filesystem::path base = std::filesystem::temp_directory_path(ignored);
  if (base.empty()) base = "/tmp";
  std::string pattern = (base / "tessaro-local-api-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    throw std::runtime_error("cannot create a temporary data directory: " +
                             std::string(std::strerror(errno)));
  }
  return buffer.data();
}

}  // namespace

DataDir::DataDir(const std::string& path)
    : path_(path.empty() ? MakeTempDir() : path), temporary_(path.empty()) {
  // A destructor does not run for an object whose constructor throws, so a temporary directory
  // must be removed here.
  try {
    Lock();
  } catch (...) {
    RemoveTemporary();
    throw;
  }
}

void DataDir::RemoveTemporary() {
  if (!temporary_) return;
  std::error_code ignored;  // nothing more to do from a destructor
  std::filesystem::remove_all(path_, ignored);
}

void DataDir::Lock() {
  std::error_code error;
  std::filesystem::create_directories(path_, error);
  if (error) {
    throw std::runtime_error("cannot create data directory " + path_ + ": " + error.message());
  }
  // canonical needs an existing path, so it follows the creation.
  path_ = std::filesystem::canonical(path_).string();
  const std::string lock_path = path_ + "/local_api.lock";
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    throw std::runtime_error("cannot open " + lock_path + ": " + std::strerror(errno));
  }
  // The lock belongs to the open descriptor, not to the file's existence: a lock file left by a
  // dead process blocks nobody.
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as close may change errno.
    const int err = errno;
    close(lock_fd_);
    lock_fd_ = -1;
    if (err == EWOULDBLOCK) {
      throw DataDirBusy("another local API server is using the data directory " + path_);
    }
    throw std::runtime_error("cannot lock " + lock_path + ": " + std::strerror(err));
  }
}

DataDir::~DataDir() {
  if (lock_fd_ >= 0) close(lock_fd_);  // closing releases the flock
  RemoveTemporary();
}

}  // namespace tessaro_local
