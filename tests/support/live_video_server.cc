/*
 * Plays one in-memory byte stream over loopback HTTP with plain sockets and poll. The constructor
 * starts AcceptLoop, which gives each accepted connection a thread running Serve; ServeStream
 * there reads the request head, sends the burst, then the paced chunks and the end of the body.
 * Socket waits also poll the wake pipe, so the destructor can end them. A departed client and a
 * stopping server both come back from the helpers as false, on which ServeStream returns and Serve
 * closes the socket.
 */
#include "support/live_video_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace tessaro_protocol::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Seven TS packets: the payload a live source usually puts in one datagram.
constexpr size_t kChunkBytes = 7 * 188;

}  // namespace

LiveVideoServer::LiveVideoServer(std::string stream, Options options)
    : stream_(std::move(stream)), options_(options) {
  // The negated comparison refuses a NaN rate too. With the default burst nothing is left to pace,
  // so a rate of 0 is accepted.
  if (options_.burst_bytes < stream_.size() && !(options_.bytes_per_second > 0)) {
    throw std::runtime_error("LiveVideoServer: a paced stream needs a positive rate");
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Port 0 in the zeroed address lets the kernel pick a free port; getsockname reads it back.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_fds_, O_CLOEXEC) != 0) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("LiveVideoServer: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  accepting_ = std::thread([this] { AcceptLoop(); });
}

LiveVideoServer::~LiveVideoServer() {
  // Nothing reads this byte, so the pipe stays readable and one write wakes all the polling
  // threads.
  const char byte = 0;
  while (write(wake_fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  accepting_.join();
  // No connection is accepted any more, so the list is complete.
  std::vector<std::thread> serving;
  {
    // The joins happen outside the lock: a finishing Serve needs mu_ to lower open_ and would
    // otherwise deadlock with this thread.
    std::lock_guard lock(mu_);
    serving.swap(serving_);
  }
  for (std::thread& thread : serving) thread.join();
  close(listen_fd_);
  close(wake_fds_[0]);
  close(wake_fds_[1]);
}

std::string LiveVideoServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/live.ts";
}

int LiveVideoServer::connections_accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int LiveVideoServer::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool LiveVideoServer::WaitForOpenConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The count is tested before sleeping, so waiting for 0 before a client has connected succeeds
  // at once.
  return connections_changed_.wait_for(lock, timeout, [&] { return open_ == n; });
}

void LiveVideoServer::AcceptLoop() {
  while (AwaitSocket(listen_fd_, POLLIN)) {
    // Non-blocking, so that a full send buffer gives EAGAIN and the wait moves to poll, which the
    // wake pipe can interrupt.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++accepted_;
      // Counted before the thread starts, so that Serve cannot take open_ below zero.
      ++open_;
      serving_.emplace_back([this, fd] { Serve(fd); });
    }
    connections_changed_.notify_all();
  }
}

void LiveVideoServer::Serve(int fd) {
  ServeStream(fd);
  close(fd);
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  connections_changed_.notify_all();
}

void LiveVideoServer::ServeStream(int fd) {
  if (!ReadRequest(fd)) return;
  if (!SendAll(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\n"
               "Transfer-Encoding: chunked\r\n\r\n")) {
    return;
  }
  const auto send_chunk = [&](size_t offset, size_t size) {
    char head[32];
    // Chunk sizes are hexadecimal: 1316 bytes are announced as 524.
    std::snprintf(head, sizeof(head), "%zx\r\n", size);
    return SendAll(fd, head) && SendAll(fd, std::string_view(stream_).substr(offset, size)) &&
           SendAll(fd, "\r\n");
  };
  const size_t burst = std::min(options_.burst_bytes, stream_.size());
  // A chunk of size zero would end the body.
  if (burst > 0 && !send_chunk(0, burst)) return;
  const Clock::time_point paced_start = Clock::now();
  // Due times count from paced_start, not from the previous chunk, so one late chunk does not push
  // back the rest. At 9300 bytes per second the first 1316 bytes are due after about 0.14 s, the
  // next 1316 after 0.28 s.
  for (size_t sent = burst; sent < stream_.size();) {
    const size_t size = std::min(kChunkBytes, stream_.size() - sent);
    // Due once the pace allows every byte of it.
    const auto due =
        paced_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                          (sent + size - burst) / options_.bytes_per_second));
    if (!AwaitDeadline(fd, due) || !send_chunk(sent, size)) return;
    sent += size;
  }
  if (!SendAll(fd, "0\r\n\r\n")) return;
  shutdown(fd, SHUT_WR);
  // Closing before the client has read the end, with bytes of its own still
  // unread here, could reset the connection and lose the end: linger until
  // the client closes.
  AwaitDeadline(fd, Clock::time_point::max());
}

bool LiveVideoServer::AwaitSocket(int fd, short events) {
  while (true) {
    pollfd fds[] = {{fd, events, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    // Errors and hang-ups count as ready too; the caller's next recv or send reports them.
    if (fds[0].revents != 0) return true;
  }
}

bool LiveVideoServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!AwaitSocket(fd, POLLOUT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool LiveVideoServer::ReadRequest(int fd) {
  std::string head;
  // Searches all bytes so far, since the blank line may be split between two reads. The head is
  // then dropped: any path or method gets the same stream.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!AwaitSocket(fd, POLLIN)) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    head.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool LiveVideoServer::AwaitDeadline(int fd, Clock::time_point deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return true;
      // Rounded up, so that the wait never ends early and spins.
      timeout_ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    pollfd fds[] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or a signal goes round again, and the clock decides whether the deadline has
    // passed.
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) {
      char buffer[4096];
      // Unread bytes would keep the socket readable and make poll return at once each time.
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n == 0) return false;
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
  }
}

}  // namespace tessaro_protocol::testing
