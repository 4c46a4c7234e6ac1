#pragma once
// Opening the byte stream for a request: resolve, connect, proxy TLS, CONNECT tunnel, TLS.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "http/proxy.h"
#include "http/stream.h"
#include "url/url.h"

namespace quillmoor::http {

struct OpenResult {
  std::unique_ptr<Stream> stream;  // set on success
  std::string error;               // the cause otherwise
};

// A stream ready for the request to `url` (http or https), through `proxy` when it is not null.
boost::asio::awaitable<OpenResult> open_stream(const url::Url& url, const Proxy* proxy);

}  // namespace quillmoor::http
