// The tessaro-local-api program as a developer runs it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

extern char** environ;

namespace tessaro_local::testing {
namespace {

// A child process running the program, with its stdout and stderr piped.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), TESSARO_LOCAL_API_BINARY);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot run " + args[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The first line on stdout (or stderr), waiting at most kWait.
  std::string FirstLine(bool from_stderr = false) {
    const int fd = from_stderr ? err_ : out_;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  // The exit status, waiting at most kWait; -1 when it did not exit.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pollfd p{out_, 0, 0};
      poll(&p, 1, 10);  // a short pause between looks
    }
    return -1;
  }

  void Signal(int signal) { kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

TEST(LocalApiProgramTest, PrintsItsAddressRefusesABusyDirAndStopsOnSigterm) {
  ScopedTempDir dir("local-api-test");
  Program server({"--port", "0", "--data-dir", dir.path().string()});
  const std::string line = server.FirstLine();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      line, match, std::regex(R"(Local API listening on 127\.0\.0\.1:(\d+) \(data: (.*)\))")))
      << line;
  EXPECT_EQ(match[2].str(), std::filesystem::canonical(dir.path()).string());

  {
    Client client("127.0.0.1:" + match[1].str());
    const ItemInfo item = client.Submit(tessaro_grpc::UNARY_UNARY, {"x"});
    EXPECT_EQ(item.state(), QUEUED);
  }

  Program second({"--port", "0", "--data-dir", dir.path().string()});
  EXPECT_EQ(second.Wait(), 2);
  EXPECT_NE(second.FirstLine(/*from_stderr=*/true).find("another local API server is using"),
            std::string::npos);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace tessaro_local::testing
