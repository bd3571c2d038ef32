// Runs a helper program (openssl, ffmpeg) for a test's fixtures, without
// depending on the libraries under test.
#ifndef TESSARO_TESTS_SUPPORT_COMMAND_H_
#define TESSARO_TESTS_SUPPORT_COMMAND_H_

#include <string>
#include <vector>

namespace tessaro_protocol::testing {

// Runs `args` (no shell, stdin from /dev/null), sending its output to
// `log_path`. Throws std::runtime_error with that output when it cannot
// start or does not exit 0. Any thread may call it.
void RunCommand(const std::vector<std::string>& args, const std::string& log_path);

// The whole file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_COMMAND_H_
