/*
 * Sets keepalive timings on one socket, overriding the system-wide defaults for it alone;
 * setsockopt results are not checked, so a refused option goes unreported.
 */
#include "os/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quillmoor::os {

void probe_idle_peer(int socket) {
  const int on = 1, idle = 60, interval = 10, count = 6;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace quillmoor::os
