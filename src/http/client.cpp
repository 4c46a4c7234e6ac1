#include "http/client.h"

#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "http/proxy.h"
#include "http/request.h"
#include "text/quoted.h"
#include "text/utf8.h"
#include "url/shown.h"

namespace quillmoor::http {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// A hop's address comes from the server's Location header; a real one fits well within this.
constexpr std::size_t shown_hop_bytes = 500;

// Sends the head and reads the answer's head, on `reused` when it leads to the same place. A
// connection that waited (reused, or set up ahead) and that the server closed before our request
// arrived gets one retry on a new one.
awaitable<Result<std::unique_ptr<Response::State>>> exchange(Connector& connector, std::unique_ptr<Connection> reused,
                                                             bool starts_request, const std::string& head,
                                                             const url::Url& url, const Proxy* proxy,
                                                             std::string_view method) {
  if (reused && reused->key != route_key(url, proxy)) reused.reset();
  bool retried = false;
  for (;;) {
    std::unique_ptr<Connection> conn = std::move(reused);
    if (!conn) {
      // Two statements: GCC 12 miscompiles a co_await in either arm of a conditional.
      Result<std::unique_ptr<Connection>> got = nullptr;
      if (retried) {
        got = co_await connector.new_connection(url, proxy);
      } else {
        got = co_await connector.connection(url, proxy, starts_request);
      }
      if (!got) co_return got.error();
      conn = std::move(*got);
    }
    const bool may_retry = !retried && (conn->reused || conn->waited);
    auto ec = co_await conn->stream->write_all(head);
    if (ec) {
      if (may_retry) {
        retried = true;
        continue;
      }
      co_return error_at(url, Failure::send, "sending the request failed: " + ec.message());
    }
    AnswerReader reader(method);
    auto read = co_await read_head(*conn, reader, url);
    if (!read) {
      if (may_retry && !reader.started()) {
        retried = true;
        continue;
      }
      co_return read.error();
    }
    co_return std::make_unique<Response::State>(std::move(conn), std::move(reader), url);
  }
}

// First match, as a view into `head`. Unlike Response::header it does not filter the value's
// characters, so send tests for UTF-8 itself.
std::optional<std::string_view> raw_header(const ParsedHead& head, std::string_view name) {
  for (const auto& h : head.headers) {
    if (same_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Client::Config {
  const ProxyTable* proxies = nullptr;
  NoProxy no_proxy;
};

Client::Client(Connector& connector) : connector_(connector) {
  auto config = std::make_shared<Config>();
  config->proxies = &process_proxy_table();
  config->no_proxy = no_proxy_from_env(env::process_environment());
  config_ = std::move(config);
}

awaitable<Result<Response>> Client::send(std::string_view method_in, const url::Url& url, std::vector<Header> headers_in) {
  if (auto ready = connector_.ready(); !ready) co_return ready.error();
  std::string method(method_in);
  url::Url current = url;
  std::vector<Header> headers = lower_cased(std::move(headers_in));
  if (auto checked = check_headers(headers); !checked)
    co_return error_at(current, Failure::header_refused, checked.error().cause);
  std::vector<url::Url> visited;
  std::unique_ptr<Connection> idle;
  for (;;) {
    if (auto checked = check_request_url(current); !checked) co_return checked.error();
    if (!has_header(headers, "accept")) headers.push_back({"accept", "*/*"});
    const Proxy* proxy = proxy_for(*config_->proxies, config_->no_proxy, current);
    bool absolute_form = proxy && current.scheme() == "http";
    // Proxy credentials go on this request only: kept in the list they could follow a redirect
    // through a tunnel to the origin server.
    std::vector<Header> extra;
    if (absolute_form && proxy->authorization && !has_header(headers, "proxy-authorization"))
      extra.push_back({"proxy-authorization", *proxy->authorization});
    std::string head = request_head(method, current, absolute_form, headers, extra);
    auto exchanged = co_await exchange(connector_, std::move(idle), visited.empty(), head, current, proxy, method);
    if (!exchanged) {
      Error error = exchanged.error();
      if (proxy) error.proxy = shown(*proxy);
      co_return error;
    }

    auto& state = *exchanged;
    if (proxy) state->proxy = shown(*proxy);
    unsigned status = state->reader.head().status;
    auto location = raw_header(state->reader.head(), "location");
    if (!is_redirect(status) || !location || !text::is_utf8(*location))
      co_return Response(std::move(state));
    auto next = url::parse(*location, &current);
    if (!next) co_return Response(std::move(state));

    if (status == 301 || status == 302 || status == 303) {
      for (auto name : {"transfer-encoding", "content-encoding", "content-type", "content-length"})
        remove_header(headers, name);
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    // Leaving https for http must not reveal a secure address: neither this one nor one an
    // earlier hop or the caller put in the Referer.
    if (current.scheme() == "https" && next->scheme() == "http") {
      remove_header(headers, "referer");
    } else {
      set_header(headers, "referer", shown_form(current));
    }
    visited.push_back(current);
    // Named by the address asked, which the caller knows; the hop that went past the limit tells
    // where the chain led.
    if (visited.size() > max_redirects)
      co_return error_at(url, Failure::too_many_redirects,
                         "too many redirects (the limit is " + std::to_string(max_redirects) + "; the " +
                             std::to_string(max_redirects + 1) + "th redirect came from " +
                             text::excerpt(url::shown(current), shown_hop_bytes) + ")");
    if (current.host() != next->host() || current.port_or_default() != next->port_or_default()) {
      for (auto name : {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"})
        remove_header(headers, name);
    }
    idle = drain_for_reuse(*state);
    if (idle) idle->reused = true;
    current = std::move(*next);
  }
}

}  // namespace quillmoor::http
