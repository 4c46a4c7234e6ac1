#pragma once
// TLS for the connections of one run: one context (TLS 1.0 floor, peer verification, no ALPN),
// the trust store loaded into it at the first TLS connection from the sources the environment gave
// then, and the latest session each server gave, by host and port, offered again on the next
// connection there. Each connection finds the sessions through its SSL's extra data, under one
// index OpenSSL hands out once per process.
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/error.h"
#include "os/trust_store.h"

namespace quillmoor::http {

class Tls {
 public:
  // A tls_setup error when OpenSSL cannot make the context.
  static Result<std::unique_ptr<Tls>> make();

  boost::asio::ssl::context& context() { return *context_; }

  // Readies a fresh SSL for a handshake with host:port: SNI (names only), verification of the host
  // name or IP address against the certificate's subjectAltName, and a saved session to resume.
  // False when OpenSSL refuses the settings or the trust store cannot be loaded.
  bool prepare(SSL* ssl, std::string_view host, std::uint16_t port);

  // For a handshake whose certificate check ended with `verify_result` because no trusted
  // authority vouches for the certificate: where the trust came from (and why a file named for it
  // gave none) and how to trust a private authority. None for any other result.
  std::optional<std::string> trust_advice(long verify_result) const;

  // host:port -> the latest session the server gave there. Shared with the connections, which
  // add to it as sessions arrive.
  struct Sessions {
    Sessions() = default;
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;
    ~Sessions();
    std::map<std::string, SSL_SESSION*, std::less<>> latest;
  };

 private:
  explicit Tls(std::unique_ptr<boost::asio::ssl::context> context);

  std::unique_ptr<boost::asio::ssl::context> context_;
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  std::optional<bool> trusted_;  // whether the trust store loaded, once it was tried
  os::TrustSources sources_;     // where it was loaded from
};

}  // namespace quillmoor::http
