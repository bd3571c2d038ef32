// A TCP relay on 127.0.0.1 that a test can silence, to play a connection
// that died without a word (a NAT or load balancer that forgot it): the
// sockets stay open, but nothing passes any more in either direction.
//
// Threading: one relay thread, owned by the proxy and joined by its
// destructor. Every method may be called from any thread.
#ifndef TESSARO_TESTS_SUPPORT_TCP_PROXY_H_
#define TESSARO_TESTS_SUPPORT_TCP_PROXY_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaro_protocol::testing {

class TcpProxy {
 public:
  // Relays connections to 127.0.0.1:`target_port`.
  explicit TcpProxy(int target_port);
  ~TcpProxy();

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // "127.0.0.1:PORT" of the proxy.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops relaying on every connection open now, keeping them open; later
  // connections are relayed as usual.
  void SilenceOpenConnections();

  int connections() const;

 private:
  struct Pair {
    int client;
    int server;
    bool silenced;
  };
  void Run();

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_fds_[2] = {-1, -1};  // wakes the relay thread to stop
  mutable std::mutex mu_;
  std::vector<Pair> pairs_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_TCP_PROXY_H_
