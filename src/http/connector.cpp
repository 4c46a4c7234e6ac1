#include "http/connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "url/origin.h"

namespace quillmoor::http {

namespace asio = boost::asio;
using asio::awaitable;

struct Connector::Shared {
  explicit Shared(Resolve resolve) : hosts(std::move(resolve)) {}
  std::unique_ptr<Tls> tls;
  Hosts hosts;
  std::shared_ptr<ReadBuffers> buffers = std::make_shared<ReadBuffers>();
};

struct Connector::Pending {
  explicit Pending(const asio::any_io_executor& executor)
      : settled(executor, asio::steady_timer::time_point::max()) {}
  std::optional<Result<std::unique_ptr<Stream>>> result;  // once the set-up has ended
  asio::steady_timer settled;                              // cancelled when it ends, to wake a waiter
  asio::cancellation_signal stop;                          // calls the set-up off
};

namespace {

// Connections a route keeps set up ahead: a request takes about one round trip, and so does a TCP
// set-up; TLS, to the server or to the proxy, adds one more, and so a second connection must
// already be under way while the first waits.
std::size_t depth(const url::Url& url, const Proxy* proxy) {
  const bool tls = url.scheme() == "https" || (proxy && proxy->url.scheme() == "https");
  return tls ? 2 : 1;
}

// The host a route's connections are first made to.
const url::Url& first_hop(const url::Url& url, const Proxy* proxy) { return proxy ? proxy->url : url; }

}  // namespace

std::string route_key(const url::Url& url, const Proxy* proxy) {
  std::string key = proxy ? std::string(proxy->url.href()) : std::string("direct");
  return key.append(" ").append(url::origin_key(url));
}

Connector::Connector(Resolve resolve, MakeTls make_tls)
    : shared_(std::make_shared<Shared>(std::move(resolve))), make_tls_(std::move(make_tls)) {}

Connector::~Connector() { drop_ahead(); }

void Connector::drop_ahead() {
  for (auto& pending : ahead_) {
    if (!pending->result) pending->stop.emit(asio::cancellation_type::terminal);
  }
  // A set-up called off lets go of its connection when it ends; a ready one closes here.
  ahead_.clear();
}

void Connector::expect(std::optional<std::size_t> requests) { expected_ = requests; }

Result<void> Connector::ready() {
  if (shared_->tls) return {};
  if (!no_tls_) {
    auto made = make_tls_();
    if (made) {
      shared_->tls = std::move(*made);
      return {};
    }
    no_tls_ = made.error();
  }
  return *no_tls_;
}

std::unique_ptr<Connection> Connector::connection_of(std::unique_ptr<Stream> stream, const std::string& key,
                                                     bool waited) const {
  auto conn = std::make_unique<Connection>();
  conn->stream = std::move(stream);
  conn->key = key;
  conn->buffers = shared_->buffers;
  conn->waited = waited;
  return conn;
}

awaitable<void> Connector::set_up(std::shared_ptr<Shared> shared, url::Url url, const Proxy* proxy,
                                  std::shared_ptr<Pending> pending) {
  // Only a name whose answer is kept: a set-up ahead never waits on the resolver, which nothing
  // could call off at the run's end.
  auto opened = co_await open_stream(url, proxy, *shared->tls, shared->hosts, Lookup::kept_only);
  pending->result = std::move(opened);
}

void Connector::top_up(const asio::any_io_executor& executor) {
  if (!route_url_ || ahead_failed_) return;
  std::size_t wanted = depth(*route_url_, route_proxy_);
  if (expected_) wanted = std::min(wanted, *expected_);
  if (ahead_.size() >= wanted) return;
  if (!route_literal_ && !shared_->hosts.knows(route_host_)) return;
  while (ahead_.size() < wanted) {
    auto pending = std::make_shared<Pending>(executor);
    ahead_.push_back(pending);
    asio::co_spawn(executor, set_up(shared_, *route_url_, route_proxy_, pending),
                   asio::bind_cancellation_slot(pending->stop.slot(), [pending](std::exception_ptr) {
                     // Called off, the set-up ends by an exception and leaves no outcome.
                     if (!pending->result)
                       pending->result = Error{.failure = Failure::connect, .cause = "the set-up was called off"};
                     pending->settled.cancel();
                   }));
  }
}

awaitable<Result<std::unique_ptr<Connection>>> Connector::connection(const url::Url& url, const Proxy* proxy,
                                                                     bool starts_request) {
  auto executor = co_await asio::this_coro::executor;
  const std::string key = route_key(url, proxy);
  if (starts_request) {
    if (expected_ && *expected_ > 0) --*expected_;
    if (key != route_) {
      drop_ahead();
      ahead_failed_ = false;
      route_ = key;
      const std::string_view host = first_hop(url, proxy).host();
      route_literal_ = url::is_ip_literal(host);
      route_host_ = url::unbracketed(host);
    }
    route_url_ = url;
    route_proxy_ = proxy;
  }
  std::shared_ptr<Pending> taken;
  while (key == route_ && !ahead_.empty()) {
    auto pending = std::move(ahead_.front());
    ahead_.pop_front();
    // Still being set up: nothing is faster than waiting for it.
    if (!pending->result || (*pending->result && !(**pending->result)->peer_closed())) {
      taken = std::move(pending);
      break;
    }
    // Failed, or closed by the server while it waited: let go.
    if (!*pending->result) ahead_failed_ = true;
  }
  top_up(executor);

  if (taken) {
    while (!taken->result) co_await taken->settled.async_wait(asio::as_tuple(asio::use_awaitable));
    if (*taken->result) co_return connection_of(std::move(**taken->result), key, true);
    // Whatever cut it short may be past, or may be this request's too: its own connection tells.
    ahead_failed_ = true;
  }

  auto opened = co_await open_stream(url, proxy, *shared_->tls, shared_->hosts);
  if (!opened) co_return opened.error();
  if (key == route_) {
    ahead_failed_ = false;
    // The name's answer may be kept only now.
    top_up(executor);
  }
  co_return connection_of(std::move(*opened), key, false);
}

awaitable<Result<std::unique_ptr<Connection>>> Connector::new_connection(const url::Url& url, const Proxy* proxy) {
  auto opened = co_await open_stream(url, proxy, *shared_->tls, shared_->hosts);
  if (!opened) co_return opened.error();
  co_return connection_of(std::move(*opened), route_key(url, proxy), false);
}

}  // namespace quillmoor::http
