/*
 * Creates a uniquely named directory in the constructor and deletes its whole tree in the
 * destructor, but only in the process whose id was recorded at construction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tessaro_protocol::testing {

ScopedTempDir::ScopedTempDir(const std::string& prefix) : owner_(::getpid()) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the six X characters in place, so on success `pattern` holds the real name
  // that becomes path_.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory from " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  if (::getpid() != owner_) return;
  try {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  } catch (...) {
    // Only allocation can fail here; a leftover directory beats a crash.
  }
}

}  // namespace tessaro_protocol::testing
