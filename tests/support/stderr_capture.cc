/*
 * Swaps descriptor 2 for a temporary file with dup2, so writes that bypass stdio are caught too,
 * and reads that file back on demand.
 */
#include "support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace tessaro_protocol::testing {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  file_ = std::tmpfile();
  saved_fd_ = file_ == nullptr ? -1 : dup(STDERR_FILENO);
  if (saved_fd_ < 0 || dup2(fileno(file_), STDERR_FILENO) < 0) {
    if (saved_fd_ >= 0) close(saved_fd_);
    if (file_ != nullptr) std::fclose(file_);
    throw std::runtime_error("cannot redirect standard error");
  }
}

StderrCapture::~StderrCapture() {
  // Must precede the swap back, or text still buffered would go to the original standard error.
  std::fflush(stderr);
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  std::fclose(file_);
}

std::string StderrCapture::Text() const {
  std::fflush(stderr);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  // pread leaves the file offset alone; descriptor 2 shares that offset, so moving it would
  // misplace later writes.
  while ((n = pread(fileno(file_), buffer, sizeof(buffer), offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

std::vector<std::string> StderrCapture::Lines() const {
  std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // For "a\n\nb" the lines are "a", "" and "b"; the last end is 4, so start becomes 5 and the
    // loop stops.
    start = end + 1;
  }
  return lines;
}

}  // namespace tessaro_protocol::testing
