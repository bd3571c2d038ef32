/*
 * Forwards TCP connections from a loopback port to a target port on the same host, and can make
 * open ones go silent without closing them. One thread in Run does all the accepting and relaying:
 * each round it rebuilds the poll set from pairs_, accepts at most one client, then copies one
 * buffer per readable side. The public methods only touch pairs_ under mu_, and the thread picks
 * up their changes in the same or next round.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessaro_protocol::testing {
namespace {

// Port 0 asks bind for a free port.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Copies what is readable on `from` to `to`; false once `from` is closed
// or either side failed.
bool Relay(int from, int to) {
  char buffer[16384];
  const ssize_t n = read(from, buffer, sizeof(buffer));
  if (n <= 0) return false;
  // A write may take only part of the buffer, so the rest is offered again.
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t m = write(to, buffer + sent, static_cast<size_t>(n - sent));
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("TcpProxy: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  // Set before the wake byte, so that the thread finds it when poll returns. Run never reads the
  // byte: the pipe only cuts the poll short.
  stop_ = true;
  const char byte = 0;
  if (write(wake_fds_[1], &byte, 1) < 0) {
    // The relay thread still sees stop_ at its next poll timeout.
  }
  thread_.join();
  for (const Pair& pair : pairs_) {
    if (pair.client < 0) continue;
    close(pair.client);
    close(pair.server);
  }
  close(listen_fd_);
  close(wake_fds_[0]);
  close(wake_fds_[1]);
}

void TcpProxy::SilenceOpenConnections() {
  std::lock_guard lock(mu_);
  // Silenced pairs keep both sockets open but are no longer polled or relayed, so each peer sees a
  // connection that neither delivers nor ends. Later connections are relayed as usual.
  for (Pair& pair : pairs_) pair.silenced = true;
}

int TcpProxy::connections() const {
  std::lock_guard lock(mu_);
  // Closed pairs stay in the list, so this counts all connections made so far, not the open ones.
  return static_cast<int>(pairs_.size());
}

void TcpProxy::Run() {
  while (!stop_) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    std::vector<size_t> owners;  // index into pairs_ of each relayed fd after the first two
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].silenced || pairs_[i].client < 0) continue;
        fds.push_back({pairs_[i].client, POLLIN, 0});
        fds.push_back({pairs_[i].server, POLLIN, 0});
        // Skipped pairs leave no gap in fds. With pair 0 silenced and pairs 1 and 2 live, owners
        // is {1, 2}: fds[2] and fds[3] belong to pair 1, fds[4] and fds[5] to pair 2.
        owners.push_back(i);
      }
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = Loopback(target_port_);
      if (client >= 0 && server >= 0 &&
          connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
        std::lock_guard lock(mu_);
        pairs_.push_back({client, server, false});
      } else {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
      }
    }
    std::lock_guard lock(mu_);
    for (size_t k = 0; k < owners.size(); ++k) {
      Pair& pair = pairs_[owners[k]];
      // Checked again because SilenceOpenConnections may have run during the poll. As the lock is
      // held while relaying, nothing more passes through a silenced pair once that call has
      // returned.
      if (pair.silenced || pair.client < 0) continue;
      const pollfd& from_client = fds[2 + 2 * k];
      const pollfd& from_server = fds[3 + 2 * k];
      bool open = true;
      // Hang-ups and errors also lead to a read, whose result then closes the pair.
      if (from_client.revents & (POLLIN | POLLHUP | POLLERR)) {
        open = Relay(pair.client, pair.server);
      }
      if (open && (from_server.revents & (POLLIN | POLLHUP | POLLERR))) {
        open = Relay(pair.server, pair.client);
      }
      if (!open) {
        close(pair.client);
        close(pair.server);
        // Marked instead of erased, which keeps the indices in owners valid and stops the
        // destructor from closing the descriptors twice.
        pair.client = pair.server = -1;
      }
    }
  }
}

}  // namespace tessaro_protocol::testing
