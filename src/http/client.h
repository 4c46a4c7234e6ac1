#pragma once
// The program's one HTTP client profile: HTTP/1.1 over TCP or TLS, redirects, proxies, strict
// response heads, streamed bodies, no timeouts. A client serves one request (with its redirects).
// The connections of one thread hand their 256 KiB read buffer on, each to the next one opened.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "url/url.h"

namespace quillmoor::http {

// Redirects one request follows; the answer after the last of them that redirects again fails it.
inline constexpr std::size_t max_redirects = 9;

// An answer: status and head, and the body still on the connection it owns.
class Response {
 public:
  struct State;
  explicit Response(std::unique_ptr<State> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  // The status line's reason phrase, as received (any bytes).
  const std::string& reason() const;
  // First value of the named header (case-insensitive); none when absent or when the value holds
  // characters other than visible ASCII, space and tab.
  std::optional<std::string_view> header(std::string_view name) const;
  // Where the answer came from, after redirects.
  const url::Url& url() const;
  // The proxy that passed the answer on, as scheme://host:port; empty when it came direct.
  const std::string& proxy() const;

  // Next body piece. A HEAD answer ends at once. After end or error, further reads give end.
  boost::asio::awaitable<Piece> read_piece();

 private:
  std::unique_ptr<State> state_;
};

class Client {
 public:
  // A client with the profile. Fails (with a reason) only when TLS cannot be set up.
  static Result<Client> make();

  // Sends a request without a body and waits for the answer's head, following redirects.
  // `headers` go out first, in the order given, with names lower-cased.
  boost::asio::awaitable<Result<Response>> send(std::string_view method, const url::Url& url,
                                          std::vector<Header> headers = {});

  struct Config;
  explicit Client(std::shared_ptr<const Config> config);

 private:
  std::shared_ptr<const Config> config_;
};

}  // namespace quillmoor::http
