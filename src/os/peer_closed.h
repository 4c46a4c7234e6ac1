#pragma once
// Whether a connected socket's peer has gone: how a connection opened ahead and left waiting is
// found closed by the server before a request is written to it.

namespace quillmoor::os {

// True when the peer of the TCP socket `socket` has closed its side (its FIN or a reset has
// arrived), whether or not bytes it sent before are still unread; false while it is open.
// Never waits.
bool peer_has_closed(int socket);

}  // namespace quillmoor::os
