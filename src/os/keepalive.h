#pragma once
// TCP keepalive: how a peer gone without closing is found.

namespace quillmoor::os {

// Makes the TCP socket `socket` probe its peer after 60 s without traffic, 6 times 10 s apart; a
// peer that answers none fails the connection, about two minutes after it went.
void probe_idle_peer(int socket);

}  // namespace quillmoor::os
