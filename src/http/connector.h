#pragma once
// What the clients of one run share and keep between their requests: the TLS context and its
// sessions, what is known of each host (its addresses for a while, the race's last winner), the
// spare read buffer, and the connections set up ahead for the requests to come. Made once by the
// run and handed down to whatever makes clients, as a TLS context is.
//
// Every request still has a client and a connection of its own: a connection set up ahead is
// handed, unused, to the client of the next request to its route, and never carries a second
// request. Its set-up (connection, proxy tunnel, TLS handshake) runs beside the request before, so
// that a new connection costs the next request no round trip. The next request nearly always
// goes where the last one went (every listing and file address of a run is at the model address's
// origin): so the connections set up ahead are for the route of the latest request, as many as
// keep the requests from waiting (one for plain TCP, whose set-up takes one round trip, two where
// TLS or a tunnel adds one more, since each request takes about one), and no more than the
// requests the run may still send. So a request's connection may be made before its step begins,
// where everything else of a request is made when it begins; a client's own pool of connections
// (the one a redirect to the same place may reuse) keeps its rules.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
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

// How a connector sets TLS up: Tls::make, unless a test hands in one that fails.
using MakeTls = std::function<Result<std::unique_ptr<Tls>>()>;

class Connector {
 public:
  // Names are looked up through `resolve` (the system's resolver unless a test hands its own), TLS
  // is set up by `make_tls`.
  explicit Connector(Resolve resolve = resolve_name, MakeTls make_tls = Tls::make);
  // Closes the connections set up ahead and never used, and stops those still being set up.
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // What the run knows of the requests to come: at most `requests` more (the next one included; a
  // redirect's hop goes with its request), or none when that is not known. No connection is set up
  // ahead for a request that cannot come.
  void expect(std::optional<std::size_t> requests);

  // Whether clients can be made: TLS is set up at the first call, and its failure (a tls_setup
  // error) is the answer to every call.
  Result<void> ready();

  // A connection for a request to `url` through `proxy` (null: direct): one set up ahead for that
  // route, ready and not closed by the server, or still being set up (nothing is sooner), else a
  // new one; a set-up ahead that failed is let go. `starts_request`: the first hop of a request,
  // not a redirect's; it counts against the requests expected and names the route to set up ahead
  // for. The connections ahead are topped up beside it, on the caller's executor. Needs ready().
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connection(const url::Url& url, const Proxy* proxy,
                                                                         bool starts_request);

  // A new connection, for the one retry of a request whose connection was closed before the
  // request reached the server.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> new_connection(const url::Url& url, const Proxy* proxy);

 private:
  struct Shared;   // what set-ups under way use, kept alive for them past the connector
  struct Pending;  // a connection being set up ahead, or its outcome

  static boost::asio::awaitable<void> set_up(std::shared_ptr<Shared> shared, url::Url url, const Proxy* proxy,
                                             std::shared_ptr<Pending> pending);
  void top_up(const boost::asio::any_io_executor& executor);
  void drop_ahead();
  std::unique_ptr<Connection> connection_of(std::unique_ptr<Stream> stream, const std::string& key, bool waited) const;

  std::shared_ptr<Shared> shared_;
  MakeTls make_tls_;
  std::optional<Error> no_tls_;             // why TLS cannot be set up, once that is known
  std::optional<std::size_t> expected_;    // requests still to come, when known
  std::optional<url::Url> route_url_;      // the latest request's first hop: where the next one goes
  const Proxy* route_proxy_ = nullptr;
  std::string route_;                      // its route_key; what the connections ahead lead to
  std::string route_host_;                 // the host its connections are first made to, unbracketed
  bool route_literal_ = false;             // that host is an address: no name to have looked up
  bool ahead_failed_ = false;              // a set-up ahead failed: none until a connection is made
  std::deque<std::shared_ptr<Pending>> ahead_;  // oldest first
};

}  // namespace quillmoor::http
