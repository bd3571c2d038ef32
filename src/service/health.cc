#include "tessaro_protocol/service/health.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "common/clock.h"
#include "common/env.h"
#include "common/thread_pool.h"
#include "service/health_internal.h"
#include "service/health_request.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long to wait before accepting again after accept() failed, so that a
// persistent failure (out of file descriptors) does not spin the thread.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

std::atomic<bool>& ExtraLogsFlag() {
  static std::atomic<bool> flag{IsTrueSetting(GetEnv("EXTRA_LOGS").value_or("false"))};
  return flag;
}

// RFC 7231 IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the
// process locale.
std::string HttpDate(double wall_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(std::floor(wall_seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

tcp::endpoint ResolveEndpoint(asio::io_context& ioc, const std::string& address, int port) {
  const auto port_number = static_cast<unsigned short>(port);
  // Like the classic socket servers, an empty address means every IPv4
  // interface.
  if (address.empty()) return tcp::endpoint(asio::ip::address_v4::any(), port_number);
  beast::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (!ec) return tcp::endpoint(ip, port_number);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(address, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    throw RuntimeError(fmt::format("Health server cannot resolve {}: {}", address,
                                   ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

}  // namespace

bool HealthExtraLogs() { return ExtraLogsFlag().load(); }
void internal::SetHealthExtraLogs(bool on) { ExtraLogsFlag().store(on); }

namespace {
std::mutex date_clock_mu;
std::shared_ptr<Clock> date_clock;  // guarded by date_clock_mu; null: the system's

std::shared_ptr<Clock> DateClock() {
  std::lock_guard lock(date_clock_mu);
  return date_clock ? date_clock : DefaultClock();
}
}  // namespace

void internal::SetHealthServerClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(date_clock_mu);
  date_clock = std::move(clock);
}

int HealthProbeRequestHandler::HandleGet(std::string_view target) {
  if (target == "/healthz/liveness") return handle_liveness_probe() ? 200 : 500;
  if (target == "/healthz/readiness") return handle_readiness_probe() ? 200 : 500;
  if (target == "/healthz/startup") return handle_startup_probe() ? 200 : 500;
  if (IsMetricsTarget(target)) return 200;
  return 404;
}

std::string HealthProbeRequestHandler::handle_metrics() { return metrics::Scrape(); }

bool HealthProbeRequestHandler::IsMetricsTarget(std::string_view target) {
  // Scrapers may add parameters of their own; there is only one view.
  constexpr std::string_view kPath = "/metrics";
  return target == kPath ||
         (target.starts_with(kPath) && target.size() > kPath.size() && target[kPath.size()] == '?');
}

void HealthProbeRequestHandler::LogDebug(const std::string& message) {
  tessaro_protocol::logging::GetLogger().debug(message);
}

void HealthProbeRequestHandler::LogFormatError(const std::exception& error, std::string_view format,
                                               const std::vector<std::string>& args) {
  std::string arguments = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) arguments += ", ";
    arguments += args[i];
  }
  arguments += ")";
  // Called inside the handler of `error`, so exception() appends its trace.
  tessaro_protocol::logging::GetLogger().exception(
      "Error during debug logging: %s. Format String: %s, Arguments: %s", error.what(),
      std::string(format), arguments);
}

namespace internal {

std::optional<HealthAnswer> AnswerRead(const beast::error_code& ec,
                                       const http::request<http::string_body>& request,
                                       HealthProbeRequestHandler& handler) {
  if (ec == http::error::end_of_stream) return std::nullopt;
  if (ec) {
    // The request could not be parsed: the client is told why.
    int status = 400;
    if (ec == http::error::header_limit) status = 431;
    if (ec == http::error::body_limit) status = 413;
    HealthProbeRequestHandler::LogMessage("code %d, message %s", status, ec.message());
    return HealthAnswer{.status = status};
  }
  HealthAnswer answer{.status = 501};
  int& status = answer.status;
  if (request.method() == http::verb::get) {
    try {
      const std::string_view target = View(request.target());
      status = handler.HandleGet(target);
      if (status == 200 && HealthProbeRequestHandler::IsMetricsTarget(target)) {
        answer.body = handler.handle_metrics();
        answer.content_type = metrics::kContentType;
      }
    } catch (const std::exception& e) {
      // A probe that cannot tell is not healthy.
      HealthProbeRequestHandler::LogMessage("Error in health probe: %s", e.what());
      answer = HealthAnswer{.status = 500};
    }
  }
  std::string request_line =
      fmt::format("{} {} HTTP/{}.{}", View(request.method_string()), View(request.target()),
                  request.version() / 10, request.version() % 10);
  HealthProbeRequestHandler::LogMessage("\"%s\" %s %s", request_line, std::to_string(status), "-");
  return answer;
}

std::optional<int> AnswerRequestBytes(std::string_view bytes, HealthProbeRequestHandler& handler,
                                      size_t header_limit, size_t body_limit) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.body_limit(body_limit);
  parser.eager(true);
  beast::error_code ec;
  // What async_read does with a client that sends `bytes` and closes: feed
  // everything, then the end of the stream. A parser that needs more has
  // seen all there is (offering it the same bytes again breaks its
  // assumptions), so that is where the stream ends.
  while (!bytes.empty() && !parser.is_done()) {
    const size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_done()) {
    if (!parser.got_some()) {
      // Nothing at all: the client closed without a request.
      ec = http::error::end_of_stream;
    } else {
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) ec = http::error::partial_message;
    }
  }
  std::optional<HealthAnswer> answer = AnswerRead(ec, parser.get(), handler);
  if (!answer) return std::nullopt;
  return answer->status;
}

}  // namespace internal

struct HealthServer::Impl {
  Impl(std::shared_ptr<HealthProbeRequestHandler> handler, HealthServerOptions opts)
      : options(std::move(opts)), handler(std::move(handler)) {}

  // One accepted connection: read one request, answer it, close. Lives as
  // long as an operation on it is pending; runs on the serving thread only.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(Impl* server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
      ++server_->open_sessions;
    }
    ~Session() { --server_->open_sessions; }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Start() {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(server_->options.header_limit));
      parser_->body_limit(server_->options.body_limit);
      stream_.expires_after(server_->options.read_timeout);
      http::async_read(
          stream_, buffer_, *parser_,
          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

   private:
    void OnRead(beast::error_code ec) {
      if (ec == beast::error::timeout) {
        HealthProbeRequestHandler::LogMessage("Request timed out: %s", ec.message());
        return Close();
      }
      if (ec && ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
        HealthProbeRequestHandler::LogMessage("Connection error: %s", ec.message());
        return Close();
      }
      std::optional<internal::HealthAnswer> answer =
          internal::AnswerRead(ec, parser_->get(), *server_->handler);
      if (!answer) return Close();  // closed without a request
      Respond(std::move(*answer));
    }

    void Respond(internal::HealthAnswer answer) {
      response_.version(10);
      response_.result(static_cast<unsigned>(answer.status));
      if (!answer.content_type.empty()) {
        response_.set(http::field::content_type, answer.content_type);
        response_.body() = std::move(answer.body);
        response_.prepare_payload();
      }
      response_.set(http::field::server, BOOST_BEAST_VERSION_STRING);
      response_.set(http::field::date, HttpDate(DateClock()->WallSeconds()));
      response_.keep_alive(false);
      // A client that does not take its response is cut off like a slow one.
      stream_.expires_after(server_->options.read_timeout);
      http::async_write(
          stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
              HealthProbeRequestHandler::LogMessage("Error sending response: %s", ec.message());
            }
            self->Close();
          });
    }

    void Close() {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.close();
    }

    Impl* const server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
  };

  // Accepts with accept4(SOCK_CLOEXEC) on readiness instead of async_accept:
  // the runner process starts children (model tools, ffprobe), and a probe
  // socket they inherited would stay open, and the port bound, for as long
  // as they live. Setting the flag after accept() would leave a window in
  // which another thread's fork could still take the socket along.
  void Accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          OnAccepted(fd);
          return Accept();
        }
        // Nothing to take after all, or the client gave up first: wait for
        // the next one.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
            errno == EPROTO) {
          return Accept();
        }
        ec.assign(errno, boost::system::system_category());
      }
      HealthProbeRequestHandler::LogMessage("Error accepting a connection: %s", ec.message());
      retry_timer.expires_after(kAcceptRetryDelay);
      retry_timer.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
    });
  }

  void OnAccepted(int fd) {
    if (open_sessions >= options.max_connections) {
      // Over the cap: hang up at once rather than hold one more descriptor.
      HealthProbeRequestHandler::LogMessage("Too many open connections (%d): closing one",
                                            static_cast<int>(open_sessions));
      ::close(fd);
      return;
    }
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      HealthProbeRequestHandler::LogMessage("Error accepting a connection: %s", ec.message());
      ::close(fd);
      return;
    }
    std::make_shared<Session>(this, std::move(socket))->Start();
  }

  const HealthServerOptions options;
  const std::shared_ptr<HealthProbeRequestHandler> handler;
  // Sessions alive now. Touched only on the serving thread (and by the
  // sessions freed with `ioc`, which is why it is declared before it).
  size_t open_sessions = 0;
  // The listening socket's protocol, which accepted sockets share.
  tcp protocol = tcp::v4();
  // Declared before the objects that use it so that it is destroyed last;
  // destroying it frees the sessions its pending handlers still hold.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry_timer{ioc};
};

HealthServer::HealthServer(const std::string& address, int port, HealthServerOptions options) {
  if (port < 0 || port > 65535) {
    throw ValueError(fmt::format("Health server port must be in 0..65535, got {}", port));
  }
  auto handler = options.handler ? options.handler : std::make_shared<HealthProbeRequestHandler>();
  impl_ = std::make_unique<Impl>(std::move(handler), std::move(options));
  tcp::endpoint endpoint = ResolveEndpoint(impl_->ioc, address, port);
  beast::error_code ec;
  auto& acceptor = impl_->acceptor;
  impl_->protocol = endpoint.protocol();
  // Created close-on-exec, so that no child process keeps the port bound.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  // Non-blocking, so that accept4() after a readiness that has gone (the
  // client reset first) returns EAGAIN instead of stalling the thread.
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw RuntimeError(fmt::format("Health server cannot listen on {}:{}: {}",
                                   address.empty() ? "0.0.0.0" : address, port, ec.message()));
  }
  port_ = acceptor.local_endpoint().port();
  tessaro_protocol::logging::GetLogger().debug("Health server running on %s:%d",
                                               address.empty() ? std::string("localhost") : address,
                                               port_);
  impl_->Accept();
}

HealthServer::~HealthServer() = default;

void HealthServer::Serve() {
  for (;;) {
    try {
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      // Nothing may end the probe server but Stop(): log and keep serving.
      HealthProbeRequestHandler::LogMessage("Error in health server: %s", e.what());
    }
  }
  // Stopped: refuse new connections from now on. Open ones are closed when
  // the io_context (and with it their pending operations) is destroyed.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

void HealthServer::Stop() { impl_->ioc.stop(); }

void serve_health(const std::string& address, int port, HealthServerOptions options) {
  HealthServer server(address, port, std::move(options));
  server.Serve();
}

HealthServerThread::HealthServerThread(std::shared_ptr<HealthServer> server, std::thread thread)
    : server_(std::move(server)), thread_(std::move(thread)), port_(server_->port()) {}

HealthServerThread::HealthServerThread(HealthServerThread&& other) noexcept
    : server_(std::move(other.server_)),
      thread_(std::move(other.thread_)),
      port_(std::exchange(other.port_, 0)) {}

HealthServerThread& HealthServerThread::operator=(HealthServerThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();  // as the destructor would
    server_ = std::move(other.server_);
    thread_ = std::move(other.thread_);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

HealthServerThread::~HealthServerThread() {
  // Deliberately left running: the server answers probes until the process
  // ends. Its thread holds its own reference to the server.
  if (thread_.joinable()) thread_.detach();
}

void HealthServerThread::Stop() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
  // The thread has released its reference: this destroys the server and
  // closes the connections it still held.
  server_.reset();
}

HealthServerThread start_health_server_thread(int port, const std::string& address,
                                              HealthServerOptions options) {
  auto server = std::make_shared<HealthServer>(address, port, std::move(options));
  std::thread thread([server] {
    SetCurrentThreadName("health-server");
    server->Serve();
  });
  return HealthServerThread(std::move(server), std::move(thread));
}

}  // namespace tessaro_protocol
