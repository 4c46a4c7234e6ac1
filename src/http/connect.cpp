#include "http/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <type_traits>
#include <vector>

#include "os/keepalive.h"
#include "os/peer_closed.h"
#include "url/origin.h"
#include "url/shown.h"

namespace quillmoor::http {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

template <class S>
class StreamOf final : public Stream {
 public:
  explicit StreamOf(S s) : s_(std::move(s)) {}

  awaitable<ReadResult> read_some(std::span<std::byte> into) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(into.data(), into.size()), as_tuple);
    co_return ReadResult{ec, n};
  }

  bool ready() override {
    if constexpr (!std::is_same_v<S, TcpSocket>) {
      // Decrypted bytes, or received ones waiting in the TLS engine's input.
      SSL* ssl = s_.native_handle();
      if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
    }
    error_code ec;
    return s_.lowest_layer().available(ec) > 0 && !ec;
  }

  awaitable<error_code> write_all(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), as_tuple);
    co_return ec;
  }

  bool peer_closed() override { return os::peer_has_closed(s_.lowest_layer().native_handle()); }

 private:
  S s_;
};

// Happy Eyeballs (RFC 6555): each next address starts 300 ms after the previous one, or at once
// when an attempt fails; the first connection made wins and the others are closed. Runs on a strand
// so the attempts' completions and this coroutine never run at the same time. The socket comes
// boxed: co_spawn needs a result it can default-construct.
awaitable<Result<std::unique_ptr<tcp::socket>>> race(std::vector<tcp::endpoint> endpoints, asio::any_io_executor io) {
  auto strand = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(asio::any_io_executor s) : wake(s) {}
    asio::steady_timer wake;
    std::vector<tcp::socket> sockets;
    std::vector<std::optional<error_code>> results;
  };
  auto shared = std::make_shared<Shared>(strand);
  // However the race ends, the attempts still under way stop: a connection set up ahead that is
  // called off must not leave one to run on after its run.
  struct CloseAll {
    Shared& shared;
    ~CloseAll() {
      error_code ignored;
      for (auto& s : shared.sockets) s.close(ignored);
    }
  } close_all{*shared};
  shared->sockets.reserve(endpoints.size());
  auto start = [&](std::size_t i) {
    shared->sockets.emplace_back(io);
    shared->results.emplace_back();
    shared->sockets[i].async_connect(endpoints[i], asio::bind_executor(strand, [shared, i](error_code ec) {
                                       shared->results[i] = ec;
                                       shared->wake.cancel();
                                     }));
  };
  start(0);
  std::size_t failures_seen = 0;
  std::optional<tcp::socket> won;
  std::string last_error;
  for (;;) {
    std::size_t failures = 0;
    for (std::size_t i = 0; i < shared->results.size(); ++i) {
      if (!shared->results[i]) continue;
      if (!*shared->results[i]) {
        won.emplace(std::move(shared->sockets[i]));
        break;
      }
      ++failures;
      last_error = shared->results[i]->message();
    }
    if (won || failures == endpoints.size()) break;
    bool all_started = shared->sockets.size() == endpoints.size();
    if (!all_started && failures > failures_seen) {
      failures_seen = failures;
      start(shared->sockets.size());
      continue;
    }
    failures_seen = failures;
    if (all_started) {
      shared->wake.expires_at(asio::steady_timer::time_point::max());
    } else {
      shared->wake.expires_after(std::chrono::milliseconds(300));
    }
    auto [ec] = co_await shared->wake.async_wait(as_tuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      last_error = asio::error::make_error_code(asio::error::operation_aborted).message();
      break;
    }
    if (!ec && !all_started) start(shared->sockets.size());
  }
  if (!won) co_return Error{.failure = Failure::connect, .cause = last_error};
  co_return std::make_unique<tcp::socket>(std::move(*won));
}

// The addresses to try for `host` (`name` unbracketed). An IP literal is its own address: only a
// name goes to the resolver. Errors here and below say why; open_stream adds the address and the
// proxy they concern.
awaitable<Result<std::vector<tcp::endpoint>>> addresses(std::string_view host, const std::string& name, bool literal,
                                                        std::uint16_t port, bool to_proxy, Hosts& hosts,
                                                        Lookup lookup) {
  if (literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address(name), port)};
  auto cannot_resolve = [&](std::string why) {
    return Error{.failure = to_proxy ? Failure::proxy_resolve : Failure::resolve,
                 .cause = (to_proxy ? "cannot resolve the proxy's host " : "cannot resolve ") + std::string(host) +
                          ": " + why};
  };
  if (lookup == Lookup::kept_only) {
    auto kept = hosts.kept(name, port);
    if (!kept) co_return cannot_resolve("no answer kept");
    co_return std::move(*kept);
  }
  const Addresses resolved = co_await hosts.addresses(name, port);
  if (!resolved) co_return cannot_resolve(resolved.error().message());
  if (resolved->empty()) co_return cannot_resolve("no addresses");
  co_return *resolved;
}

// `to_proxy` words the failure so that a dead proxy is not taken for a dead hub.
awaitable<Result<tcp::socket>> connect_tcp(std::string_view host, std::uint16_t port, bool to_proxy, Hosts& hosts,
                                           Lookup lookup) {
  auto io = co_await asio::this_coro::executor;
  const std::string name(url::unbracketed(host));
  const bool is_name = !url::is_ip_literal(host);
  auto endpoints = co_await addresses(host, name, !is_name, port, to_proxy, hosts, lookup);
  if (!endpoints) co_return endpoints.error();
  auto cannot_connect = [&](const std::string& why) {
    const std::string connecting =
        to_proxy ? std::string("cannot connect to the proxy") : "cannot connect to " + std::string(host) + ":" + std::to_string(port);
    return Error{.failure = to_proxy ? Failure::proxy_connect : Failure::connect, .cause = connecting + ": " + why};
  };
  tcp::socket socket(io);
  if (endpoints->size() == 1) {
    // Nothing to race: no strand, no timer.
    auto [ec] = co_await socket.async_connect(endpoints->front(), as_tuple);
    if (ec) {
      if (is_name && ec != asio::error::operation_aborted) hosts.unusable(name);
      co_return cannot_connect(ec.message());
    }
  } else {
    auto strand = asio::make_strand(io);
    auto connected = co_await asio::co_spawn(strand, race(std::move(*endpoints), io), asio::use_awaitable);
    if (!connected) {
      // Every address failed: the next connection asks the resolver again. A race called off
      // says nothing of the addresses.
      const bool called_off = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
      if (!called_off) hosts.unusable(name);
      co_return cannot_connect(connected.error().cause);
    }
    socket = std::move(**connected);
    error_code unknown;
    const tcp::endpoint winner = socket.remote_endpoint(unknown);
    if (!unknown) hosts.won(name, winner.address());
  }
  // Each write goes out at once: otherwise the request written right after a resumed TLS 1.2
  // handshake waits for the server's delayed acknowledgement, about 40 ms per connection.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // No stage of a request has a time limit, rightly for a live but slow server; but a peer that is
  // gone without closing (a network change, a dropped NAT entry) would then hold the request for
  // ever. Keepalive probes find it and the request fails; a live peer answers them, however slow
  // its data.
  os::probe_idle_peer(socket.native_handle());
  co_return socket;
}

template <class S>
awaitable<Result<void>> handshake(ssl::stream<S>& tls, std::string_view host, std::uint16_t port, Tls& setup) {
  if (!setup.prepare(tls.native_handle(), host, port))
    co_return Error{.failure = Failure::tls, .cause = "tls setup failed for " + std::string(host)};
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple);
  if (!ec) co_return Result<void>();
  std::string cause = "tls handshake failed: " + ec.message();
  long verify = SSL_get_verify_result(tls.native_handle());
  if (verify != X509_V_OK) cause += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  if (auto advice = setup.trust_advice(verify)) cause += "; " + *advice;
  co_return Error{.failure = Failure::tls, .cause = std::move(cause)};
}

// The status code of a status line "HTTP/1.x NNN ...".
std::optional<unsigned> status_of(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
  unsigned status = 0;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  return status;
}

// CONNECT through the proxy, reading its reply into a fixed 8192-byte buffer.
template <class S>
awaitable<Result<void>> tunnel(S& s, std::string_view host, std::uint16_t port, const Proxy& proxy) {
  std::string authority = std::string(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.authorization) request += "Proxy-Authorization: " + *proxy.authorization + "\r\n";
  request += "\r\n";
  auto [wec, written] = co_await asio::async_write(s, asio::buffer(request), as_tuple);
  auto broken = [](std::string cause) { return Error{.failure = Failure::tunnel, .cause = std::move(cause)}; };
  if (wec) co_return broken("tunnel write failed: " + wec.message());
  char buf[8192];
  std::size_t pos = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf + pos, sizeof buf - pos), as_tuple);
    if (ec || n == 0) co_return broken("unexpected eof while tunneling");
    pos += n;
    std::string_view reply(buf, pos);
    if (reply.find("\r\n") == std::string_view::npos && pos < sizeof buf) continue;  // status line not yet in
    if (reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200")) {
      if (reply.ends_with("\r\n\r\n")) co_return Result<void>();
      if (pos == sizeof buf) co_return broken("proxy headers too long for tunnel");
      continue;
    }
    // The proxy's own words go along, for the diagnostic to show; the cause stays the fixed text.
    const std::string_view status_line = reply.substr(0, reply.find("\r\n"));
    const std::optional<unsigned> status = status_of(status_line);
    co_return Error{.failure = Failure::tunnel,
                    .cause = status == 407u ? "proxy authentication required" : "unsuccessful tunnel",
                    .proxy_status = status,
                    .proxy_reply = std::string(status_line)};
  }
}

// After the TCP (and proxy TLS) layer `s`: the tunnel when one is needed, then TLS to the target.
template <class S>
awaitable<Result<std::unique_ptr<Stream>>> finish(S s, const url::Url& url, const Proxy* proxy, std::uint16_t port,
                                                  Tls& setup) {
  bool https = url.scheme() == "https";
  if (!https) co_return std::make_unique<StreamOf<S>>(std::move(s));
  if (proxy) {
    if (auto tunnelled = co_await tunnel(s, url.host(), port, *proxy); !tunnelled) co_return tunnelled.error();
  }
  ssl::stream<S> tls(std::move(s), setup.context());
  if (auto shook = co_await handshake(tls, url.host(), port, setup); !shook) co_return shook.error();
  co_return std::make_unique<StreamOf<ssl::stream<S>>>(std::move(tls));
}

awaitable<Result<std::unique_ptr<Stream>>> open(const url::Url& url, const Proxy* proxy, Tls& setup, Hosts& hosts,
                                                Lookup lookup) {
  std::uint16_t port = url.port_or_default().value_or(url.scheme() == "https" ? 443 : 80);
  const url::Url& first_hop = proxy ? proxy->url : url;
  std::uint16_t hop_port = first_hop.port_or_default().value_or(80);
  auto connected = co_await connect_tcp(first_hop.host(), hop_port, proxy != nullptr, hosts, lookup);
  if (!connected) co_return connected.error();
  if (proxy && proxy->url.scheme() == "https") {
    TlsSocket to_proxy(std::move(*connected), setup.context());
    if (auto shook = co_await handshake(to_proxy, proxy->url.host(), hop_port, setup); !shook)
      co_return Error{.failure = Failure::proxy_tls, .cause = "the proxy's " + shook.error().cause};
    co_return co_await finish(std::move(to_proxy), url, proxy, port, setup);
  }
  co_return co_await finish(std::move(*connected), url, proxy, port, setup);
}

}  // namespace

awaitable<Result<std::unique_ptr<Stream>>> open_stream(const url::Url& url, const Proxy* proxy, Tls& tls, Hosts& hosts,
                                                       Lookup lookup) {
  auto opened = co_await open(url, proxy, tls, hosts, lookup);
  if (opened) co_return opened;
  Error error = opened.error();
  error.url = url::shown(url);
  if (proxy) error.proxy = shown(*proxy);
  co_return error;
}

}  // namespace quillmoor::http
