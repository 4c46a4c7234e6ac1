#pragma once
// Opening the byte stream for a request: resolve, connect, proxy TLS, CONNECT tunnel, TLS.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/error.h"
#include "http/hosts.h"
#include "http/proxy.h"
#include "http/stream.h"
#include "http/tls.h"
#include "url/url.h"

namespace quillmoor::http {

// How the first hop's name is looked up: the resolver is asked when the kept answer is too old, or
// never (a connection set up ahead waits on no resolver: it fails instead).
enum class Lookup { may_ask, kept_only };

// A stream ready for the request to `url` (http or https), through `proxy` when it is not null:
// the names on the way looked up and the race's winner kept in `hosts`, TLS through `tls`. A
// request error otherwise.
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream(const url::Url& url, const Proxy* proxy, Tls& tls,
                                                                    Hosts& hosts, Lookup lookup = Lookup::may_ask);

}  // namespace quillmoor::http
