#pragma once
// The program's one HTTP client profile: HTTP/1.1 over TCP or TLS, redirects, proxies, strict
// response heads, streamed bodies, no timeouts. A client serves one request (with its redirects);
// its connections come from the run's connector (connector.h).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "http/connector.h"
#include "http/message.h"
#include "http/response.h"
#include "url/url.h"

namespace quillmoor::http {

// Redirects one request follows; the answer after the last of them that redirects again fails it.
inline constexpr std::size_t max_redirects = 9;

class Client {
 public:
  // A client with the profile, whose connections `connector` gives; it must outlive the client and
  // its answers. The proxy settings are those of the process; the exclusion list is read anew.
  explicit Client(Connector& connector);

  // Sends a request without a body and waits for the answer's head, following redirects.
  // `headers` go out first, in the order given, with names lower-cased. A tls_setup error when
  // the connector cannot make clients.
  boost::asio::awaitable<Result<Response>> send(std::string_view method, const url::Url& url,
                                                std::vector<Header> headers = {});

 private:
  struct Config;
  Connector& connector_;
  std::shared_ptr<const Config> config_;
};

}  // namespace quillmoor::http
