/*
 * Fetches a metrics page over a plain loopback socket and turns it into a map from sample key to
 * value. Scrape drives the path: HttpGet returns the raw response, Scrape checks its status and
 * cuts off the headers, and ParseSamples reads the body. Delta then compares two such maps.
 * Problems from parsing onward are recorded as non-fatal test failures, so callers continue with
 * an empty map or a zero.
 */
#include "metrics_scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

namespace tessaro_local::testing {

std::optional<std::string> HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Only a broken server makes a read wait this long.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string_view request;
  const std::string text = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // A send may take only part of the request, so the view shrinks until it is empty. MSG_NOSIGNAL
  // turns a closed peer into an error instead of a SIGPIPE that would end the test process.
  for (request = text; !request.empty();) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<size_t>(n));
  }
  // The server closes the connection after its response.
  std::string response;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      response.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  if (response.empty()) return std::nullopt;
  return response;
}

Samples ParseSamples(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Label values may hold spaces; the key ends with its label set.
    const size_t brace = line.find('{');
    // For `x{l="a b"} 3`, "} " is found at 9, so key_end is 10 and the value starts at 11. Without
    // a "} ", npos + 1 wraps to 0, which the next check rejects.
    const size_t key_end = brace == std::string::npos ? line.find(' ') : line.find("} ", brace) + 1;
    if (key_end == std::string::npos || key_end == 0 || key_end >= line.size()) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    // A repeated key keeps its last value; std::stod ignores text after the number, such as a
    // timestamp.
    samples[line.substr(0, key_end)] = std::stod(line.substr(key_end + 1));
  }
  return samples;
}

Samples Scrape(int port) {
  const std::optional<std::string> response = HttpGet(port, "/metrics");
  if (!response) {
    ADD_FAILURE() << "no answer on port " << port;
    return {};
  }
  // rfind from position 0 can match only at the start, making this a prefix test.
  if (response->rfind("HTTP/1.0 200", 0) != 0 && response->rfind("HTTP/1.1 200", 0) != 0) {
    ADD_FAILURE() << "GET /metrics: " << response->substr(0, response->find('\r'));
    return {};
  }
  const size_t body = response->find("\r\n\r\n");
  return ParseSamples(body == std::string::npos ? std::string() : response->substr(body + 4));
}

double Delta(const Samples& before, const Samples& after, const std::string& sample) {
  auto was = before.find(sample);
  auto is = after.find(sample);
  // A sample absent from both scrapes is reported as missing before.
  if (was == before.end() || is == after.end()) {
    ADD_FAILURE() << "no sample " << sample << (was == before.end() ? " before" : " after");
    return 0;
  }
  return is->second - was->second;
}

}  // namespace tessaro_local::testing
