/*
 * Drives a health probe server over real loopback TCP and checks its raw HTTP replies, its log
 * lines and the lifetime of its sockets. A typical test sets the probe flags, starts a server on a
 * free port through the fixture, and sends request bytes with Exchange or Get, which read until
 * the server closes and hand the text to ParseReply. Tests that must hold a connection open, send
 * half a request or watch a close use Client directly. The flags, the extra-logs switch and the
 * server clock belong to the whole process, so the fixture sets them anew for each test, and two
 * of these tests must not run at once in one process.
 */
#include "tessaro_protocol/service/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/health_internal.h"
#include "service/health_request.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A connected TCP socket of a test client; closes on destruction.
class Client {
 public:
  // Connects to 127.0.0.1:`port`. Reads wait at most 10 s, which only a
  // failing test reaches.
  static std::optional<Client> Connect(int port) {
    // Close-on-exec matters here too: ServerSocketsAreNotInheritedByChildProcesses checks every
    // socket opened since its snapshot, and that includes this one.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Seconds, then microseconds. When the time runs out, recv fails with an errno that
    // ReadUntilClosed turns into nullopt.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is a normal result, not an exception, because the stop test expects
    // one. No Client owns the descriptor yet, so it is closed by hand on this path.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return Client(fd);
  }

  // The moved-from object keeps -1, so its destructor closes nothing. Without that, returning a
  // Client in an optional or moving it into a vector would close the live socket.
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; otherwise SIGPIPE would end the whole test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early on a bad request
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Everything the server sends until it closes the connection; nullopt
  // when the connection is still open after the receive timeout.
  std::optional<std::string> ReadUntilClosed() {
    std::string data;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n == 0) return data;
      if (n < 0) {
        if (errno == EINTR) continue;
        // Closing a socket that still holds unread input makes TCP send a reset instead of a
        // normal end, which can happen when a request is refused early. That counts as closed, and
        // the bytes read so far are kept.
        if (errno == ECONNRESET) return data;
        return std::nullopt;
      }
      data.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_;
};

// On failure, status_line holds a text in angle brackets instead of a real status line, so a
// failed comparison prints the cause. Header names keep the case the server sent, and a repeated
// name keeps its last value.
struct Reply {
  std::string status_line;
  std::map<std::string, std::string> headers;
  std::string body;
};

Reply ParseReply(const std::string& raw) {
  Reply reply;
  size_t end_of_headers = raw.find("\r\n\r\n");
  if (end_of_headers == std::string::npos) {
    reply.status_line = "<incomplete reply: " + raw + ">";
    return reply;
  }
  // Keeps the line break after the last header, so every line in head ends the same way. For
  // "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n" the blank line is found at 26 and head has 28
  // characters: the status line ends at 15, the header runs from 17 to 26, and pos then becomes
  // 28, which ends the loop. A reply without headers skips the loop.
  std::string head = raw.substr(0, end_of_headers + 2);
  reply.body = raw.substr(end_of_headers + 4);
  size_t pos = head.find("\r\n");
  reply.status_line = head.substr(0, pos);
  for (pos += 2; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and the erase then leaves an
    // empty string.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[line.substr(0, colon)] = value;
    pos = eol + 2;
  }
  return reply;
}

// Sends `request` on a new connection and returns the reply the server sent
// before closing it.
Reply Exchange(int port, std::string_view request) {
  // Connection failures become a Reply too, so callers can compare status_line without a separate
  // check.
  std::optional<Client> client = Client::Connect(port);
  if (!client) return Reply{"<connection refused>", {}, {}};
  client->Send(request);
  std::optional<std::string> raw = client->ReadUntilClosed();
  if (!raw) return Reply{"<connection left open>", {}, {}};
  return ParseReply(*raw);
}

// The target goes into the request line unchanged, query string included. HTTP/1.0 needs no Host
// header.
Reply Get(int port, const std::string& target) {
  return Exchange(port, "GET " + target + " HTTP/1.0\r\n\r\n");
}

// The flags are static, so a change also reaches a server that is already running; the probe table
// relies on this between requests.
void SetFlags(bool alive, bool ready, bool startup) {
  HealthProbeRequestHandler::is_alive = alive;
  HealthProbeRequestHandler::is_ready = ready;
  HealthProbeRequestHandler::is_startup = startup;
}

class HealthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFlags(false, false, false);
    internal::SetHealthExtraLogs(false);
    internal::SetHealthServerClock(nullptr);
  }
  void TearDown() override {
    // Also runs after tests that never called Start(), so Stop() has to accept a handle without a
    // server. The server is stopped before the flags it answers from are reset.
    server_.Stop();
    SetFlags(false, false, false);
    internal::SetHealthExtraLogs(false);
  }

  int Start(HealthServerOptions options = {}) {
    // The clock goes in before the server starts, so even the first reply carries the fake date.
    internal::SetHealthServerClock(clock_);
    // Port 0 lets the kernel pick a free port; port() tells which one it was.
    server_ = start_health_server_thread(0, "127.0.0.1", std::move(options));
    return server_.port();
  }

  // 1.8e9 seconds after the Unix epoch is Fri, 15 Jan 2027 08:00:00 GMT, the Date the probe test
  // expects. Change both together.
  std::shared_ptr<tessaro_protocol::testing::FakeClock> clock_ =
      std::make_shared<tessaro_protocol::testing::FakeClock>(1.8e9);
  HealthServerThread server_;
};

TEST_F(HealthServerTest, ProbesAnswerFromTheFlagsWithBarePlainHttp10Responses) {
  struct Case {
    bool alive, ready, startup;
    std::string target;
    std::string status_line;
  };
  // The 404 rows have all flags true, so a path matched too loosely would show up as 200. Other
  // rows set the asked flag against the rest: readiness with only ready true must give 200, which
  // an answer taken from a wrong flag would not.
  const Case cases[] = {
      // Before any runner loop has started, and after a runner stopped.
      {false, false, false, "/healthz/liveness", "HTTP/1.0 500 Internal Server Error"},
      {true, false, false, "/healthz/liveness", "HTTP/1.0 200 OK"},
      // The query string is part of the compared path.
      {true, true, true, "/healthz/liveness?verbose=1", "HTTP/1.0 404 Not Found"},
      {true, false, true, "/healthz/readiness", "HTTP/1.0 500 Internal Server Error"},
      {false, true, false, "/healthz/readiness", "HTTP/1.0 200 OK"},
      {true, true, false, "/healthz/startup", "HTTP/1.0 500 Internal Server Error"},
      {false, false, true, "/healthz/startup", "HTTP/1.0 200 OK"},
      {true, true, true, "/", "HTTP/1.0 404 Not Found"},
      {true, true, true, "/healthz/liveness/", "HTTP/1.0 404 Not Found"},
      {true, true, true, "/healthz", "HTTP/1.0 404 Not Found"},
  };
  int port = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    SetFlags(c.alive, c.ready, c.startup);
    Reply reply = Get(port, c.target);  // returns once the server closed
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_THAT(reply.headers["Server"], StartsWith("Boost.Beast/"));
    EXPECT_EQ(reply.headers["Date"], "Fri, 15 Jan 2027 08:00:00 GMT");
    // Server and Date are the only headers allowed. Looking up a missing name above inserts it, so
    // an absent header is caught by those checks and an extra one by this count.
    EXPECT_EQ(reply.headers.size(), 2u);
    EXPECT_THAT(reply.body, IsEmpty());
  }
}

// The metrics path serves the process's registry whatever the flags say;
// a scraper's own query parameters do not change it.
TEST_F(HealthServerTest, MetricsAreServedAsPrometheusText) {
  // Registered through the metrics API and not through the server, so finding it in the reply
  // shows that the server reads the shared registry.
  metrics::RegisterGauge("health_test_model_temperature", "A model's own gauge.").Add({}).Set(3);
  const int port = Start();
  for (const std::string target : {"/metrics", "/metrics?format=text"}) {
    SCOPED_TRACE(target);
    Reply reply = Get(port, target);
    EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(reply.headers["Content-Length"], std::to_string(reply.body.size()));
    // The leading newline ties the match to the start of a line, so a comment line that merely
    // mentions the name cannot satisfy it.
    EXPECT_THAT(reply.body, HasSubstr("\nhealth_test_model_temperature 3\n"));
    EXPECT_THAT(reply.body, HasSubstr("# TYPE process_open_fds gauge"));
  }
  EXPECT_EQ(Get(port, "/metrics/").status_line, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(Exchange(port, "HEAD /metrics HTTP/1.0\r\n\r\n").status_line,
            "HTTP/1.0 501 Not Implemented");
}

TEST_F(HealthServerTest, MethodsOtherThanGetGet501) {
  // With every flag true, only the method can be the reason for a refusal.
  SetFlags(true, true, true);
  int port = Start();
  for (const char* request :
       {"POST /healthz/liveness HTTP/1.0\r\nContent-Length: 4\r\n\r\nping",
        "HEAD /healthz/liveness HTTP/1.0\r\n\r\n", "PUT /healthz/readiness HTTP/1.1\r\n\r\n",
        "BREW /healthz/startup HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    Reply reply = Exchange(port, request);
    EXPECT_EQ(reply.status_line, "HTTP/1.0 501 Not Implemented");
    EXPECT_THAT(reply.body, IsEmpty());
  }
}

TEST_F(HealthServerTest, BadRequestsAreRefusedAndTheNextProbeIsStillAnswered) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // The oversized body is only announced, never sent, so the 413 has to come from Content-Length
  // alone; a server that waited for the body would not answer in this way.
  const Case cases[] = {
      {"garbage request line", "HELLO THERE\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"no version", "GET /healthz/liveness\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15),
       "HTTP/1.0 400 Bad Request"},
      {"oversized headers",
       "GET /healthz/liveness HTTP/1.0\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large"},
      {"oversized body", "POST / HTTP/1.0\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large"},
  };
  SetFlags(true, false, false);
  int port = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(port, c.request).status_line, c.status_line);
    // Uses a new connection after each bad request, to show that the refusal harmed only its own
    // connection.
    EXPECT_EQ(Get(port, "/healthz/liveness").status_line, "HTTP/1.0 200 OK");
  }
}

// The answer computed from a request's bytes alone (what the fuzz target
// checks) is the one the server sends for them.
TEST_F(HealthServerTest, AnswersFromBytesAgreeWithTheServer) {
  const std::string requests[] = {
      "GET /healthz/liveness HTTP/1.0\r\n\r\n",
      "GET /healthz/readiness?probe=1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /healthz/startup HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
      "GET /elsewhere HTTP/1.0\r\n\r\n",
      "POST /healthz/liveness HTTP/1.0\r\nContent-Length: 4\r\n\r\nping",
      "HELLO THERE\r\n\r\n",
      "GET /healthz/liveness HTTP/1.0\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
      "POST / HTTP/1.0\r\nContent-Length: 100000000\r\n\r\n",
  };
  SetFlags(true, false, true);
  int port = Start();
  HealthProbeRequestHandler handler;
  // The server below runs with default options, so both sides must apply the same limits for the
  // 431 and 413 cases to agree.
  const HealthServerOptions defaults;
  for (const std::string& request : requests) {
    // Cut to 60 characters because one request carries a 20000-byte header.
    SCOPED_TRACE(request.substr(0, 60));
    std::optional<int> answer =
        internal::AnswerRequestBytes(request, handler, defaults.header_limit, defaults.body_limit);
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(Exchange(port, request).status_line,
                StartsWith("HTTP/1.0 " + std::to_string(*answer)));
  }
  // No bytes at all give no answer, while a request that breaks off midway gives 400, since no
  // more input can follow.
  EXPECT_EQ(internal::AnswerRequestBytes("", handler, 8192, 65536), std::nullopt);
  EXPECT_EQ(internal::AnswerRequestBytes("GET /healthz/liv", handler, 8192, 65536), 400);
}

TEST_F(HealthServerTest, SilentAndHalfSentClientsDoNotHoldUpOtherProbes) {
  SetFlags(true, false, false);
  int port = Start();  // default read timeout: longer than this test needs
  // Both idle clients connect before the probes, so a server that handled one connection at a time
  // would get stuck on them first.
  std::optional<Client> silent = Client::Connect(port);
  std::optional<Client> half_sent = Client::Connect(port);
  ASSERT_TRUE(silent && half_sent);
  half_sent->Send("GET /healthz/liv");

  EXPECT_EQ(Get(port, "/healthz/liveness").status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(Get(port, "/healthz/readiness").status_line, "HTTP/1.0 500 Internal Server Error");
}

TEST_F(HealthServerTest, ClientsThatSendNoCompleteRequestAreCutOffAfterTheReadTimeout) {
  internal::SetHealthExtraLogs(true);
  tessaro_protocol::testing::LogCapture logs;
  int port = Start({.read_timeout = std::chrono::milliseconds(50)});
  std::optional<Client> silent = Client::Connect(port);
  std::optional<Client> dripping = Client::Connect(port);
  ASSERT_TRUE(silent && dripping);
  // The blank line that ends the headers is missing, so the request stays incomplete.
  dripping->Send("GET /healthz/liveness HTTP/1.0\r\nHost: x\r\n");

  // An empty string means closed without a reply. A connection still open would give nullopt,
  // which does not equal "".
  EXPECT_EQ(silent->ReadUntilClosed(), "");
  EXPECT_EQ(dripping->ReadUntilClosed(), "");
  // Waits instead of checking once, because the log line may be written after the client has seen
  // the close.
  EXPECT_TRUE(logs.WaitFor("Request timed out: "));
}

TEST_F(HealthServerTest, ConnectionsBeyondTheCapAreClosedWithoutAnAnswer) {
  EXPECT_EQ(HealthServerOptions().max_connections, 64u);
  SetFlags(true, false, false);
  constexpr size_t kCap = 4;
  // A read timeout no test run reaches: only the cap may close connections.
  int port = Start({.read_timeout = std::chrono::minutes(10), .max_connections = kCap});
  std::vector<Client> idle;
  for (size_t i = 0; i < kCap; ++i) {
    std::optional<Client> client = Client::Connect(port);
    ASSERT_TRUE(client);
    idle.push_back(std::move(*client));
  }
  // The kernel queues connections in order, so the server has taken the
  // idle ones when it takes this one.
  std::optional<Client> extra = Client::Connect(port);
  ASSERT_TRUE(extra);
  extra->Send("GET /healthz/liveness HTTP/1.0\r\n\r\n");
  // The request may still be unread when the server closes, which can reset the connection;
  // ReadUntilClosed returns "" for that as well.
  EXPECT_EQ(extra->ReadUntilClosed(), "");

  // Once one idle client leaves, its place is free again. The server sees
  // the close and the next connection in either order, so a probe may still
  // be turned away until it has seen both.
  idle.pop_back();
  std::string status_line;
  // A probe that is turned away parses as "<incomplete reply: >", so the loop tries again. The
  // limit of 1000 attempts makes a place that is never freed fail the test instead of hanging it.
  for (int attempt = 0; attempt < 1000 && status_line != "HTTP/1.0 200 OK"; ++attempt) {
    status_line = Get(port, "/healthz/liveness").status_line;
    if (status_line != "HTTP/1.0 200 OK") std::this_thread::yield();
  }
  EXPECT_EQ(status_line, "HTTP/1.0 200 OK");
  // The connections within the cap are still open and answered.
  idle.front().Send("GET /healthz/liveness HTTP/1.0\r\n\r\n");
  // The client that left was the last in the vector, so the front one has been connected since
  // before the cap was reached.
  std::optional<std::string> raw = idle.front().ReadUntilClosed();
  ASSERT_TRUE(raw);
  EXPECT_EQ(ParseReply(*raw).status_line, "HTTP/1.0 200 OK");
}

// The descriptors of this process that are sockets.
std::set<int> OpenSockets() {
  // Relies on Linux, where the link of a socket descriptor reads like "socket:[12345]". The
  // descriptor used to list the directory appears as well, but its link is a path and is skipped.
  std::set<int> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The server thread may close a descriptor between the listing and this read; the error code
    // form skips it where the other overload would throw.
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) {
      sockets.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return sockets;
}

TEST_F(HealthServerTest, ServerSocketsAreNotInheritedByChildProcesses) {
  // Sockets that were open earlier, such as those of a server another test left running, are kept
  // out of the check.
  const std::set<int> before = OpenSockets();
  SetFlags(true, false, false);
  int port = Start({.read_timeout = std::chrono::minutes(10)});
  std::optional<Client> idle = Client::Connect(port);
  ASSERT_TRUE(idle);
  // Connections are accepted in order: once this probe is answered, the
  // idle one has its socket on the server side too.
  EXPECT_EQ(Get(port, "/healthz/liveness").status_line, "HTTP/1.0 200 OK");

  std::vector<int> opened;
  for (int fd : OpenSockets()) {
    if (!before.contains(fd)) opened.push_back(fd);
  }
  // Counts the descriptors really checked, so the test cannot pass by finding none.
  size_t still_open = 0;
  for (int fd : opened) {
    int flags = ::fcntl(fd, F_GETFD);
    // The server may just be closing the answered probe's socket.
    if (flags < 0 && errno == EBADF) continue;
    ASSERT_GE(flags, 0) << "fd " << fd;
    ++still_open;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " would leak into a child process";
  }
  // The listening socket, the accepted one and the test's own client.
  EXPECT_GE(still_open, 3u);
}

TEST_F(HealthServerTest, DebugLineNamesTheBoundPort) {
  // Capture starts before the server does, because the line is expected to be there as soon as the
  // start call returns.
  tessaro_protocol::testing::LogCapture logs;
  int port = Start();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kDebug,
                            "Health server running on 127.0.0.1:" + std::to_string(port)));

  // An empty address serves every interface and is reported as localhost.
  HealthServerThread all = start_health_server_thread(0, "");
  EXPECT_TRUE(logs.Contains("Health server running on localhost:" + std::to_string(all.port())));
  HealthProbeRequestHandler::is_alive = true;
  EXPECT_EQ(Get(all.port(), "/healthz/liveness").status_line, "HTTP/1.0 200 OK");
  // The fixture stops only server_, so this second server has to be stopped here.
  all.Stop();
}

TEST_F(HealthServerTest, RequestsAreLoggedOnlyWithExtraLogs) {
  int port = Start();
  {
    // The inner scope ends this capture before the second one begins.
    tessaro_protocol::testing::LogCapture logs;
    Get(port, "/healthz/liveness");
    Exchange(port, "HELLO\r\n\r\n");
    EXPECT_THAT(logs.records(), IsEmpty());
  }
  internal::SetHealthExtraLogs(true);
  tessaro_protocol::testing::LogCapture logs;
  Get(port, "/healthz/liveness?x=1");
  Exchange(port, "HELLO\r\n\r\n");
  // The 404 comes from the query string, which is part of the compared probe path.
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kDebug,
                            "\"GET /healthz/liveness?x=1 HTTP/1.0\" 404 -"));
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kDebug, "code 400, message "));
}

TEST_F(HealthServerTest, LogMessageReportsAFormatThatDoesNotFitItsArguments) {
  tessaro_protocol::testing::LogCapture logs;
  HealthProbeRequestHandler::LogMessage("%s and %s", "one");
  EXPECT_THAT(logs.records(), IsEmpty());  // silent without extra logs

  internal::SetHealthExtraLogs(true);
  HealthProbeRequestHandler::LogMessage("%s took %d ms", "probe", 3);
  // Two placeholders but one argument: the mismatch must end up as an error record holding the
  // format and the arguments, not as an exception in the caller.
  HealthProbeRequestHandler::LogMessage("%s and %s", "one");
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kDebug, "probe took 3 ms"));
  EXPECT_TRUE(
      logs.Contains(tessaro_protocol::logging::Level::kError, "Error during debug logging: "));
  EXPECT_TRUE(logs.Contains(". Format String: %s and %s, Arguments: (one)"));
}

TEST_F(HealthServerTest, ASubclassDecidesHealthItself) {
  class AlwaysAliveNeverSure : public HealthProbeRequestHandler {
   public:
    bool handle_liveness_probe() override { return true; }
    // The exception must stay within the one probe and become a 500 reply.
    bool handle_readiness_probe() override { throw RuntimeError("cannot tell"); }
  };
  int port = Start({.handler = std::make_shared<AlwaysAliveNeverSure>()});
  EXPECT_EQ(Get(port, "/healthz/liveness").status_line, "HTTP/1.0 200 OK");
  // A probe that fails to decide reports unhealthy.
  EXPECT_EQ(Get(port, "/healthz/readiness").status_line, "HTTP/1.0 500 Internal Server Error");
  // Startup is not overridden, so the base class answers from its flag, which SetUp left false.
  EXPECT_EQ(Get(port, "/healthz/startup").status_line, "HTTP/1.0 500 Internal Server Error");
}

TEST_F(HealthServerTest, StopClosesThePortAndOpenConnections) {
  int port = Start();
  std::optional<Client> waiting = Client::Connect(port);
  ASSERT_TRUE(waiting);
  server_.Stop();
  server_.Stop();  // idempotent
  EXPECT_EQ(server_.port(), port);
  // Holds even if the server had not accepted the connection yet: closing the listening socket
  // resets it, and that also reads as "".
  EXPECT_EQ(waiting->ReadUntilClosed(), "");
  EXPECT_FALSE(Client::Connect(port).has_value());
}

TEST_F(HealthServerTest, ServeAnswersOnTheCallingThreadUntilStopped) {
  // The port must be bound and listening once the constructor returns, because the probe below may
  // connect before the other thread reaches Serve().
  HealthServer server("127.0.0.1", 0);
  std::thread serving([&] { server.Serve(); });
  HealthProbeRequestHandler::is_startup = true;
  EXPECT_EQ(Get(server.port(), "/healthz/startup").status_line, "HTTP/1.0 200 OK");
  // Must come before the join, since Serve() returns only once the server is stopped.
  server.Stop();
  serving.join();
  server.Serve();  // returns at once once stopped
}

TEST_F(HealthServerTest, AServerLeftRunningKeepsAnsweringUntilTheProcessEnds) {
  int port = 0;
  {
    // The handle goes out of scope without Stop(), and destroying it must not end the server. Its
    // port therefore stays in use for the rest of the process.
    HealthServerThread background = start_health_server_thread(0, "127.0.0.1");
    port = background.port();
  }
  HealthProbeRequestHandler::is_alive = true;
  EXPECT_EQ(Get(port, "/healthz/liveness").status_line, "HTTP/1.0 200 OK");
}

TEST_F(HealthServerTest, BadPortsAndAddressesFailInTheCaller) {
  int port = Start();
  try {
    // The fixture's server already holds this port. The error has to reach the calling thread and
    // name the address, not get lost in the background thread.
    start_health_server_thread(port, "127.0.0.1");
    FAIL() << "binding a port in use succeeded";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  }
  // Ports run from 0 to 65535, with 0 asking for a free one. Values outside that range are a
  // ValueError, unlike the RuntimeError for a port in use.
  EXPECT_THROW(start_health_server_thread(70000), ValueError);
  EXPECT_THROW(start_health_server_thread(-1), ValueError);
}

}  // namespace
}  // namespace tessaro_protocol
