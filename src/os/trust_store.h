#pragma once
// The certificate authorities a TLS connection trusts: the system's.
#include <openssl/types.h>

namespace quillmoor::os {

// Loads the system's trust store into `context`: OpenSSL's default places, or the file and
// directory that SSL_CERT_FILE and SSL_CERT_DIR name. False when it cannot be loaded.
bool trust_system_authorities(SSL_CTX* context);

}  // namespace quillmoor::os
