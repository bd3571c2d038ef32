// The text-model program as a child process against the in-process fake
// API: its start line, an item served, and a clean exit on a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_annotation/subprocess.h"
#include "common/program.h"
#include "support/ports.h"
#include "support/runner_api.h"
#include "support/temp_dir.h"

namespace examples {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProgramTest, OnlyLoopbackHostsAreLoopback) {
  for (const char* url : {"127.0.0.1:50051", "http://localhost:8080", "https://127.1.2.3",
                          "[::1]:443", "http://[::1]:80/", "localhost"}) {
    EXPECT_TRUE(IsLoopbackBaseUrl(url)) << url;
  }
  for (const char* url : {"https://api.tessaro.ai", "10.0.0.1:50051", "http://localhost.evil.com",
                          "[::2]:443", "128.0.0.1:80", ""}) {
    EXPECT_FALSE(IsLoopbackBaseUrl(url)) << url;
  }
}

// The first line `fd` delivers, without its newline; what arrived so far
// when `deadline` passes first.
std::string ReadLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (Clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

// The exit status of `pid`, waiting until `deadline`; the child is killed
// (and -1 returned) when it has not ended by then.
int WaitForExit(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(5000);
  }
  return status;
}

// The status code with which the health server on `port` answers a GET of
// `path`; 0 when it does not answer.
int Probe(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      answer = ReadLine(fd, Clock::now() + std::chrono::seconds(10));
    }
  }
  close(fd);
  // "HTTP/1.0 200 OK"
  return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProgramTest, TextModelServesAnItemAndExitsCleanlyOnSigtermOrSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    tessaro_protocol::testing::RunnerApi api;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const tessaro_protocol::testing::ScopedTempDir dir("text-model");
    const std::filesystem::path log = dir / "text-model.log";
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const int health_port = tessaro_protocol::testing::UnusedPort();
    const pid_t pid = tessaro_protocol::SpawnChild(
        {TEXT_MODEL_PROGRAM, "--base-url", api.api().address(), "--workers", "1", "--runner-id",
         "program-test", "--health-port", std::to_string(health_port)},
        {.stdout_fd = out[1], .stderr_fd = err});
    close(out[1]);
    close(err);
    const auto deadline = Clock::now() + std::chrono::seconds(30);

    EXPECT_EQ(ReadLine(out[0], deadline),
              "text-model: serving " + api.api().address() +
                  " as runner program-test with 1 workers, health probes on port " +
                  std::to_string(health_port));
    EXPECT_EQ(Probe(health_port, "/healthz/readiness"), 200);
    tessaro_grpc::RunnerItem item =
        tessaro_protocol::testing::Item("prog-1", tessaro_grpc::UNARY_UNARY, 0);
    item.mutable_post_model_outputs_request()
        ->add_inputs()
        ->mutable_data()
        ->mutable_text()
        ->set_raw("stressed");
    const auto posted = api.Serve(item);
    ASSERT_EQ(posted.size(), 1u);
    const auto& output = posted[0].runner_item_outputs(0).multi_output_response().outputs(0);
    EXPECT_EQ(output.data().text().raw(), "desserts");
    EXPECT_EQ(output.data().int_value(), 8);

    kill(pid, signal);
    const int status = WaitForExit(pid, deadline);
    close(out[0]);
    const std::string logged = ReadFile(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << logged;
    // The default PAT of a loopback API is a secret like any other.
    EXPECT_THAT(logged, Not(HasSubstr("local-pat")));
  }
}

}  // namespace
}  // namespace examples
