#pragma once
// TLS for every connection of the process: one context (trust store loaded once, at the first TLS
// connection; TLS 1.0 floor, peer verification, no ALPN) and a client session cache keyed by host
// and port.
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <string_view>

#include "http/error.h"

namespace quillmoor::http {

// The process's TLS context, built on first use; a builder error when it cannot be set up.
Result<boost::asio::ssl::context*> tls_context();

// Readies a fresh SSL for a handshake with host:port: SNI (names only), verification of the host
// name or IP address against the certificate's subjectAltName, and a saved session to resume.
// False when OpenSSL refuses the settings.
bool prepare_tls(SSL* ssl, std::string_view host, std::uint16_t port);

}  // namespace quillmoor::http
