#pragma once
// Why a request or its body failed: the facts, set where each becomes known, so that callers
// decide on them rather than on the words.
#include <boost/system/result.hpp>

#include <optional>
#include <string>

#include "url/url.h"

namespace quillmoor::http {

// What failed.
enum class Failure {
  scheme_refused,      // the address is not http or https, or has no host
  header_refused,      // a header name or value that cannot be sent
  tls_setup,           // TLS cannot be set up in this process
  resolve,             // the host's name did not resolve
  connect,             // no connection to the host
  proxy_resolve,       // the proxy's name did not resolve
  proxy_connect,       // no connection to the proxy
  proxy_tls,           // the TLS handshake with an https proxy failed
  tunnel,              // the proxy refused the CONNECT tunnel or broke it off
  tls,                 // the TLS handshake with the host failed, its certificate checks included
  send,                // the request could not be written
  head_cut_short,      // the connection ended before a complete answer head
  head_malformed,      // an answer head that is malformed or over the limits
  body_cut_short,      // the connection closed before the body's end
  body_unreadable,     // reading the body failed
  body_malformed,      // the body's chunked framing is broken
  too_many_redirects,  // one redirect past the limit
};

// Why a request or its body failed. No field ever holds a user name or password.
struct Error {
  Failure failure = Failure::send;
  std::string cause{};  // what happened, in words
  std::string url{};  // the address the failing request went to, shown form; empty before any request
  std::string proxy{};  // the proxy the request went through, as scheme://host:port; empty: direct
  std::optional<unsigned> proxy_status{};  // the status of the proxy's refusal of a tunnel
  std::string proxy_reply{};               // that refusal's status line, as received
};

// The error `failure` of the request to `url`, described by `cause`: the address in shown form, so
// that no error ever carries its credentials. Errors that concern no address yet are written as
// designated initialisers where they arise.
Error error_at(const url::Url& url, Failure failure, std::string cause);

// A value, or the error that took its place.
template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace quillmoor::http
