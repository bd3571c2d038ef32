// The tessaro-local-api program as a developer runs it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "metrics_scrape.h"
#include "support/ports.h"

extern char** environ;

namespace tessaro_local::testing {
namespace {

// A child process running the program, with its stdout and stderr piped.
class Program {
 public:
  // `env`: NAME=VALUE entries set on top of this process's environment.
  explicit Program(std::vector<std::string> args, std::vector<std::string> env = {}) {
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
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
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

  // What is left on stderr up to its end; for a program that exited.
  std::string RestOfStderr() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(err_, buffer, sizeof(buffer))) > 0)
      text.append(buffer, static_cast<size_t>(n));
    return text;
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

struct Listening {
  std::string port;
  std::string data_dir;
};

Listening ParseListening(const std::string& line) {
  std::smatch match;
  if (!std::regex_match(
          line, match, std::regex(R"(Local API listening on 127\.0\.0\.1:(\d+) \(data: (.*)\))"))) {
    ADD_FAILURE() << "not the listening line: " << line;
    return {};
  }
  return {match[1].str(), match[2].str()};
}

size_t Entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// gRPC lets servers share a port unless told otherwise, and the kernel
// would split runners and clients between them.
TEST(LocalApiProgramTest, ASecondServerOnATakenPortFailsInOneLine) {
  ScopedTempDir tmp("local-api-tmp");
  const std::vector<std::string> env = {"TMPDIR=" + tmp.path().string()};
  Program first({"--port", "0"}, env);
  const Listening listening = ParseListening(first.FirstLine());
  ASSERT_FALSE(listening.port.empty());

  Program second({"--port", listening.port}, env);
  EXPECT_EQ(second.Wait(), 2);
  const std::string err = second.RestOfStderr();
  EXPECT_NE(err.find("address 127.0.0.1:" + listening.port + " is in use"), std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The failed server took no temporary directory with it.
  EXPECT_EQ(Entries(tmp.path()), 1u);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// Without --data-dir a server works in a temporary directory of its own,
// which goes when it stops.
TEST(LocalApiProgramTest, ATemporaryDataDirIsRemovedWhenTheServerStops) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScopedTempDir tmp("local-api-tmp");
    Program server({"--port", "0"}, {"TMPDIR=" + tmp.path().string()});
    const Listening listening = ParseListening(server.FirstLine());
    ASSERT_FALSE(listening.data_dir.empty());
    EXPECT_EQ(std::filesystem::path(listening.data_dir).parent_path(),
              std::filesystem::canonical(tmp.path()));
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::path(listening.data_dir) / "local_api.db"));
    server.Signal(signal_number);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(listening.data_dir));
    EXPECT_EQ(Entries(tmp.path()), 0u);
  }
}

// --metrics-port, or its variable, serves GET /metrics on the API's host;
// the start line names the port. A taken metrics port fails in one line
// and leaves nothing behind.
TEST(LocalApiProgramTest, ServesMetricsOnTheGivenPort) {
  for (const bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "TESSARO_LOCAL_API_METRICS_PORT" : "--metrics-port");
    ScopedTempDir tmp("local-api-tmp");
    const std::string port = std::to_string(tessaro_protocol::testing::UnusedPort());
    std::vector<std::string> env = {"TMPDIR=" + tmp.path().string()};
    std::vector<std::string> args = {"--port", "0"};
    if (from_env) {
      env.push_back("TESSARO_LOCAL_API_METRICS_PORT=" + port);
    } else {
      args.insert(args.end(), {"--metrics-port", port});
    }
    Program server(args, env);
    const std::string line = server.FirstLine();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        line, match,
        std::regex(
            R"(Local API listening on 127\.0\.0\.1:(\d+) \(data: .*\), metrics on port (\d+))")))
        << line;
    EXPECT_EQ(match[2].str(), port);
    {
      Client client("127.0.0.1:" + match[1].str());
      client.Submit(tessaro_grpc::UNARY_UNARY, {"x"});
    }
    // A process of its own: the values are its alone.
    const Samples samples = Scrape(std::stoi(port));
    EXPECT_EQ(samples.at("tessaro_local_api_items_queued"), 1);
    EXPECT_EQ(samples.at("tessaro_local_api_runners_connected"), 0);

    Program second({"--port", "0", "--metrics-port", port}, env);
    EXPECT_EQ(second.Wait(), 2);
    const std::string err = second.RestOfStderr();
    EXPECT_NE(err.find("metrics address 127.0.0.1:" + port + " is in use"), std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(Entries(tmp.path()), 1u);  // the first server's data only

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
}

TEST(LocalApiProgramTest, AnOutputAClientSawSurvivesAKillOfTheServer) {
  ScopedTempDir dir("local-api-test");
  std::string item_id;
  {
    Program server({"--port", "0", "--data-dir", dir.path().string()});
    std::smatch match;
    const std::string line = server.FirstLine();
    ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(listening on (\S+))"))) << line;
    const std::string address = match[1];
    Client client(address);
    item_id = client.Submit(tessaro_grpc::UNARY_UNARY, {"x"}).item_id();
    RawRunnerCall runner(address, "raw");
    ASSERT_TRUE(runner.TakeItem());
    ASSERT_TRUE(runner.Post(TextOutputPost(item_id, "kept")));

    // Once the client has the output, the server dies without a word.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kWait);
    FollowItemRequest request;
    request.set_item_id(item_id);
    auto reader = client.stub().FollowItem(&context, request);
    ItemEvent event;
    bool seen = false;
    while (!seen && reader->Read(&event)) seen = event.has_output();
    ASSERT_TRUE(seen);
    server.Signal(SIGKILL);
    EXPECT_EQ(server.Wait(), 128 + SIGKILL);
    context.TryCancel();
    reader->Finish();
  }
  Program server({"--port", "0", "--data-dir", dir.path().string()});
  std::smatch match;
  const std::string line = server.FirstLine();
  ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(listening on (\S+))"))) << line;
  Client client(match[1]);
  const std::vector<ItemEvent> events = client.FollowToEnd(item_id);
  ASSERT_EQ(Outputs(events).size(), 1u);
  EXPECT_EQ(OutputText(Outputs(events)[0]), "kept");
  // An item over is followed from its state, then its outputs.
  ASSERT_TRUE(events.front().has_state());
  EXPECT_EQ(events.front().state().state(), FAILED);  // it was left running
}

}  // namespace
}  // namespace tessaro_local::testing
