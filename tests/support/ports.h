// Loopback ports for tests.
#ifndef TESSARO_TESTS_SUPPORT_PORTS_H_
#define TESSARO_TESTS_SUPPORT_PORTS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessaro_protocol::testing {

// A port of 127.0.0.1 where nothing listens: the kernel's pick for a
// socket that is closed again at once. Connections to it are refused.
inline int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("could not pick a loopback port");
  return ntohs(address.sin_port);
}

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_PORTS_H_
