#include "http/client.h"

#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "http/connect.h"
#include "http/proxy.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tls.h"

namespace quillmoor::http {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

struct Exchange {
  std::unique_ptr<Response::State> state;
  std::string error;
};

std::string connection_key(const url::Url& url, const Proxy* proxy) {
  std::string key = proxy ? std::string(proxy->url.href()) : std::string("direct");
  key.append(" ").append(url.scheme()).append("://").append(url.host()).append(":");
  key.append(std::to_string(url.port_or_default().value_or(0)));
  return key;
}

// Sends the head and reads the answer's head, on `reused` when it leads to the same place. A
// reused connection the server closed before our request arrived gets one retry on a new one.
awaitable<Exchange> exchange(std::unique_ptr<Connection> reused, const std::string& key, const std::string& head,
                             const url::Url& url, const Proxy* proxy, std::string_view method) {
  if (reused && reused->key != key) reused.reset();
  for (;;) {
    std::unique_ptr<Connection> conn = std::move(reused);
    if (!conn) {
      auto opened = co_await open_stream(url, proxy);
      if (!opened.stream) co_return Exchange{nullptr, opened.error};
      conn = std::make_unique<Connection>();
      conn->stream = std::move(opened.stream);
      conn->key = key;
    }
    bool was_reused = conn->reused;
    auto ec = co_await conn->stream->write_all(head);
    if (ec) {
      if (was_reused) continue;
      co_return Exchange{nullptr, "sending the request failed: " + ec.message()};
    }
    auto result = co_await read_head(std::move(conn), url, method);
    if (!result.state && result.nothing_received && was_reused) continue;
    co_return Exchange{std::move(result.state), result.error};
  }
}

std::optional<std::string_view> raw_header(const ParsedHead& head, std::string_view name) {
  for (const auto& h : head.headers) {
    if (same_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string referer_of(url::Url url) {
  url.set_username("");
  url.set_password("");
  url.set_hash("");
  return std::string(url.href());
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error failure(ErrorKind kind, const url::Url& url, std::string cause) {
  return Error{kind, std::string(url.href()), std::move(cause)};
}

}  // namespace

std::string Error::message() const {
  static constexpr const char* names[] = {"builder", "request", "redirect", "body"};
  std::string text = std::string(names[static_cast<int>(kind)]) + " error";
  if (!url.empty()) text += " for " + url;
  return text + ": " + cause;
}

struct Client::Config {
  const ProxyTable* proxies = nullptr;
  NoProxy no_proxy;
};

Client::Client(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

Result<Client> Client::make() {
  auto tls = tls_context();
  if (auto* error = std::get_if<std::string>(&tls)) return Error{ErrorKind::builder, {}, *error};
  auto config = std::make_shared<Config>();
  config->proxies = &process_proxy_table();
  config->no_proxy = no_proxy_from_env([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  return Client(std::move(config));
}

awaitable<Result<Response>> Client::send(std::string_view method_in, const url::Url& url, std::vector<Header> headers_in) {
  std::string method(method_in);
  url::Url current = url;
  std::vector<Header> headers = lower_cased(std::move(headers_in));
  if (auto error = check_headers(headers)) co_return failure(ErrorKind::builder, current, *error);
  std::vector<url::Url> visited;
  std::unique_ptr<Connection> idle;
  for (;;) {
    if (auto error = check_request_url(current)) co_return failure(ErrorKind::builder, current, *error);
    if (!has_header(headers, "accept")) headers.push_back({"accept", "*/*"});
    const Proxy* proxy = proxy_for(*config_->proxies, config_->no_proxy, current);
    bool absolute_form = proxy && current.scheme() == "http";
    // Proxy credentials go on this request only: kept in the list they could follow a redirect
    // through a tunnel to the origin server.
    std::vector<Header> extra;
    if (absolute_form && proxy->authorization && !has_header(headers, "proxy-authorization"))
      extra.push_back({"proxy-authorization", *proxy->authorization});
    std::string head = request_head(method, current, absolute_form, headers, extra);
    std::string key = connection_key(current, proxy);
    auto result = co_await exchange(std::move(idle), key, head, current, proxy, method);
    if (!result.state) co_return failure(ErrorKind::request, current, result.error);

    auto& state = result.state;
    unsigned status = state->head.status;
    auto location = raw_header(state->head, "location");
    if (!is_redirect(status) || !location || !is_utf8(*location))
      co_return Response(std::move(state));
    auto next = url::parse(*location, &current);
    if (!next) co_return Response(std::move(state));

    if (status == 301 || status == 302 || status == 303) {
      for (auto name : {"transfer-encoding", "content-encoding", "content-type", "content-length"})
        remove_header(headers, name);
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    // Leaving https for http must not reveal the secure address.
    if (!(current.scheme() == "https" && next->scheme() == "http"))
      set_header(headers, "referer", referer_of(current));
    visited.push_back(current);
    if (visited.size() >= 10) co_return failure(ErrorKind::redirect, current, "too many redirects");
    if (current.host() != next->host() || current.port_or_default() != next->port_or_default()) {
      for (auto name : {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"})
        remove_header(headers, name);
    }
    idle = co_await drain_for_reuse(*state);
    if (idle) idle->reused = true;
    current = std::move(*next);
  }
}

}  // namespace quillmoor::http
