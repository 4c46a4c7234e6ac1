#pragma once
// The TCP options of this process's own sockets connected to a loopback port: for a test server
// running in the same process as the client, the options the client set on its connections.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <vector>

namespace quillmoor::testing {

struct KeepAlive {
  int on = 0;
  int idle = 0;      // seconds before the first probe
  int interval = 0;  // seconds between probes
  int count = 0;     // probes before the connection is given up
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
  friend std::ostream& operator<<(std::ostream& out, const KeepAlive& k) {
    return out << "{on " << k.on << ", idle " << k.idle << ", interval " << k.interval << ", count " << k.count << "}";
  }
};

inline int socket_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

// One entry per socket of this process whose peer is 127.0.0.1 or ::1 at `port`.
inline std::vector<KeepAlive> keepalive_of_sockets_to(std::uint16_t port) {
  std::vector<KeepAlive> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    std::uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) peer_port = ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6) peer_port = ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port);
    if (peer_port != port) continue;
    found.push_back({socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                     socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT)});
  }
  return found;
}

}  // namespace quillmoor::testing
