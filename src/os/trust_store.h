#pragma once
// The certificate authorities a TLS connection trusts: the system's, or those of the file and
// directory that SSL_CERT_FILE and SSL_CERT_DIR name.
#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "env/environment.h"

namespace quillmoor::os {

// Loads the system's trust store into `context`: OpenSSL's default places, or the file and
// directory that SSL_CERT_FILE and SSL_CERT_DIR name. False when it cannot be loaded.
bool trust_system_authorities(SSL_CTX* context);

// Where the trusted authorities are read from: a bundle file and a directory of certificates,
// each the one its variable names or else the system's own.
struct TrustSources {
  std::string file;
  bool file_named = false;  // by SSL_CERT_FILE
  std::string directory;
  bool directory_named = false;  // by SSL_CERT_DIR
};

// The sources `environment` gives, read as the TLS library reads them: a variable that is set
// names its place, even when empty.
TrustSources trust_sources(const env::Environment& environment);

// Why the bundle `file` gives no authority ("cannot be read: ...", "holds no certificate in PEM
// form"); none when it holds at least one certificate.
std::optional<std::string> bundle_fault(const std::string& file);

// How to make the system's store trust another authority, in words.
inline constexpr std::string_view add_to_system_store =
    "copy its certificate to /usr/local/share/ca-certificates/ as NAME.crt and run update-ca-certificates";

}  // namespace quillmoor::os
