// An HTTP server on 127.0.0.1 that plays a live video source for tests.
//
// Every client that sends a request gets the same byte stream (an MPEG-TS
// recording, say) from its start, with chunked transfer encoding and no
// Content-Length, so that a reader can neither tell its size nor seek in it:
// ffprobe reports no duration for it, as for a camera or a broadcast. The
// first `burst_bytes` go out at once (what a live server keeps buffered for a
// new viewer, and what lets ffprobe and ffmpeg find the stream's parameters
// without waiting), the rest at `bytes_per_second` of real time. After the
// last byte the response ends and the connection is closed once the client
// has closed its side.
//
//   LiveVideoServer server(ts_bytes, {.burst_bytes = 20000, .bytes_per_second = 9300});
//   RunTaskOn(server.url());
//   server.WaitForOpenConnections(0);  // nobody reads the source any more
//
// Threads: one accepting thread and one thread per connection, all started by
// the server and joined by its destructor, which ends them at once. A
// connection's thread notices when its client goes away (end of stream or an
// error on the socket, or a failed write) and ends then. Every method may be
// called from any thread; `mu_` guards the connection counts and threads.
#ifndef TESSARO_TESTS_SUPPORT_LIVE_VIDEO_SERVER_H_
#define TESSARO_TESTS_SUPPORT_LIVE_VIDEO_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaro_protocol::testing {

class LiveVideoServer {
 public:
  struct Options {
    // Sent at once to every client; by default the whole stream.
    size_t burst_bytes = std::numeric_limits<size_t>::max();
    // The pace of the rest; must be positive when there is a rest.
    double bytes_per_second = 0;
  };

  // Listens on a free port of 127.0.0.1. Throws std::runtime_error when it
  // cannot.
  LiveVideoServer(std::string stream, Options options);
  ~LiveVideoServer();

  LiveVideoServer(const LiveVideoServer&) = delete;
  LiveVideoServer& operator=(const LiveVideoServer&) = delete;

  // "http://127.0.0.1:PORT/live.ts".
  std::string url() const;

  // Connections accepted so far.
  int connections_accepted() const;
  // Connections not yet closed.
  int open_connections() const;
  // Waits until exactly `n` connections are open; false when `timeout`
  // passes first.
  bool WaitForOpenConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void AcceptLoop();
  // Serves one client and closes `fd`.
  void Serve(int fd);
  void ServeStream(int fd);
  // Waits (without limit) until `fd` has `events` or the server stops;
  // false when it stops.
  bool AwaitSocket(int fd, short events);
  // Writes all of `data`; false when the client went away or the server
  // stops.
  bool SendAll(int fd, std::string_view data);
  // Reads the request head (up to the blank line); false when the client
  // went away first.
  bool ReadRequest(int fd);
  // Sleeps until `deadline` unless the client goes away or the server stops
  // first (false then). Unexpected bytes from the client are discarded.
  bool AwaitDeadline(int fd, std::chrono::steady_clock::time_point deadline);

  const std::string stream_;
  const Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Readable once the destructor runs: every thread polls it with its socket.
  int wake_fds_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable connections_changed_;
  int accepted_ = 0;                  // guarded by mu_
  int open_ = 0;                      // guarded by mu_
  std::vector<std::thread> serving_;  // guarded by mu_; joined by the destructor
  std::thread accepting_;
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_LIVE_VIDEO_SERVER_H_
