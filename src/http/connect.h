#pragma once
// Opening the byte stream for a request: resolve, connect, proxy TLS, CONNECT tunnel, TLS.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/error.h"
#include "http/proxy.h"
#include "http/stream.h"
#include "url/url.h"

namespace quillmoor::http {

// The addresses a host name has for `port`, in the order they are to be tried, or why there are
// none. A name's only: an IP literal is its own address.
using Addresses = boost::system::result<std::vector<boost::asio::ip::tcp::endpoint>>;
using Resolve = std::function<boost::asio::awaitable<Addresses>(const std::string& name, std::uint16_t port)>;

// The system's resolver, in the order it answers.
boost::asio::awaitable<Addresses> resolve_name(const std::string& name, std::uint16_t port);

// A stream ready for the request to `url` (http or https), through `proxy` when it is not null,
// with the names on the way looked up by `resolve`; a request error otherwise.
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream(const url::Url& url, const Proxy* proxy,
                                                                    Resolve resolve = resolve_name);

}  // namespace quillmoor::http
