#include "os/peer_closed.h"

#include <poll.h>

namespace quillmoor::os {

bool peer_has_closed(int socket) {
  // POLLRDHUP reports the peer's FIN even behind unread bytes (a TLS server's session tickets sit
  // there on a connection that has carried nothing yet); a reset comes as POLLERR or POLLHUP.
  pollfd watched{.fd = socket, .events = POLLRDHUP, .revents = 0};
  if (::poll(&watched, 1, 0) != 1) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace quillmoor::os
