#include "http/connector.h"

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

std::string route_key(const url::Url& url, const Proxy* proxy) {
  std::string key = proxy ? std::string(proxy->url.href()) : std::string("direct");
  return key.append(" ").append(url::origin_key(url));
}

Connector::Connector(Resolve resolve) : shared_(std::make_shared<Shared>(std::move(resolve))) {}

Result<void> Connector::ready() {
  if (shared_->tls) return {};
  if (!no_tls_) {
    auto made = Tls::make();
    if (made) {
      shared_->tls = std::move(*made);
      return {};
    }
    no_tls_ = made.error();
  }
  return *no_tls_;
}

awaitable<Result<std::unique_ptr<Connection>>> Connector::connection(const url::Url& url, const Proxy* proxy) {
  auto opened = co_await open_stream(url, proxy, *shared_->tls, shared_->hosts);
  if (!opened) co_return opened.error();
  auto conn = std::make_unique<Connection>();
  conn->stream = std::move(*opened);
  conn->key = route_key(url, proxy);
  conn->buffers = shared_->buffers;
  co_return conn;
}

}  // namespace quillmoor::http
