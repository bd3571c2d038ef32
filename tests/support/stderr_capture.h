// Sends the process's standard error to a temporary file for the life of a
// scope, so that a test can read what the real sinks wrote.
//
// Threads: made, read and destroyed by the test's thread; any thread may
// write to standard error meanwhile. Only one may exist at a time, since
// each redirects the one file descriptor 2. No lock: the state is fixed
// once made.
#ifndef TESSARO_TESTS_SUPPORT_STDERR_CAPTURE_H_
#define TESSARO_TESTS_SUPPORT_STDERR_CAPTURE_H_

#include <cstdio>
#include <string>
#include <vector>

namespace tessaro_protocol::testing {

class StderrCapture {
 public:
  // Throws std::runtime_error when standard error cannot be redirected.
  StderrCapture();
  // Puts the original standard error back.
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // The same, split at newlines (without them; no empty last line).
  std::vector<std::string> Lines() const;

 private:
  std::FILE* file_;  // the temporary file, removed when closed
  int saved_fd_;     // the original standard error
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_STDERR_CAPTURE_H_
