#include "os/trust_store.h"

#include <openssl/ssl.h>

namespace quillmoor::os {

bool trust_system_authorities(SSL_CTX* context) { return SSL_CTX_set_default_verify_paths(context) == 1; }

}  // namespace quillmoor::os
