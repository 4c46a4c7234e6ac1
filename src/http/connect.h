#pragma once
// Opening the byte stream for a request: resolve, connect, proxy TLS, CONNECT tunnel, TLS.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/client.h"
#include "http/proxy.h"
#include "http/stream.h"
#include "url/url.h"

namespace quillmoor::http {

// A stream ready for the request to `url` (http or https), through `proxy` when it is not null;
// a request error otherwise.
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream(const url::Url& url, const Proxy* proxy);

}  // namespace quillmoor::http
