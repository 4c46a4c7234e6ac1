#pragma once
// What the clients of one run share and keep between their requests: the TLS context and its
// sessions, what is known of each host (its addresses for a while, the race's last winner) and the
// spare read buffer. Made once by the run and handed down to whatever makes clients, as a TLS
// context is. Every request still has a client and a connection of its own.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "http/connect.h"
#include "http/error.h"
#include "http/hosts.h"
#include "http/proxy.h"
#include "http/response.h"
#include "url/url.h"

namespace quillmoor::http {

// Where a connection leads, as a text: the proxy (or "direct") and the origin.
std::string route_key(const url::Url& url, const Proxy* proxy);

class Connector {
 public:
  // Names are looked up through `resolve` (the system's resolver unless a test hands its own).
  explicit Connector(Resolve resolve = resolve_name);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Whether clients can be made: TLS is set up at the first call, and its failure (a tls_setup
  // error) is the answer to every call.
  Result<void> ready();

  // A new connection for a request to `url` through `proxy` (null: direct). Needs ready().
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connection(const url::Url& url, const Proxy* proxy);

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::optional<Error> no_tls_;  // why TLS cannot be set up, once that is known
};

}  // namespace quillmoor::http
