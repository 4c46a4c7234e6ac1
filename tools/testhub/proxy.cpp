// Proxy mode: CONNECT tunnels and absolute-form forwarding, to loopback targets only.

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "listener.h"
#include "request_log.h"
#include "server.h"

namespace quillmoor::testhub {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaits made with this token return the error code as the first tuple element instead of
// throwing, so each caller decides what a failed read, write or connect means.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ProxyConfig {
  std::string expected_authorization;  // empty: no credentials asked
  std::string fixed_reply;
  RequestLog& log;
};

std::string basic_credentials(const std::string& user_pass) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a NUL, and
  // returns the length without the NUL. For "user:pass", 9 bytes, the buffer has 4 * 3 + 1 = 13
  // characters and the resize cuts it to 12.
  std::string out(4 * ((user_pass.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(user_pass.data()), static_cast<int>(user_pass.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal with three iterators reads as many characters
  // from b as a holds. The casts keep bytes above 0x7f from reaching std::tolower as negative
  // values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Expects a head that runs to its blank line, as proxy_connection cuts it, since the request
// line's CRLF is skipped without a check. The target is everything between the first and the last
// space; a line with fewer than two spaces gives nullopt. Header lines without a colon are
// dropped.
std::optional<Head> parse_head(std::string_view text) {
  Head h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto s1 = line.find(' ');
  auto s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  h.method = line.substr(0, s1);
  h.target = line.substr(s1 + 1, s2 - s1 - 1);
  h.version = line.substr(s2 + 1);
  text.remove_prefix(eol + 2);
  while (!text.empty() && !text.starts_with("\r\n")) {
    eol = text.find("\r\n");
    line = text.substr(0, eol);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      h.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 2);
  }
  return h;
}

std::string field(const Head& h, std::string_view name) {
  for (const auto& [n, v] : h.fields)
    if (iequals(n, name)) return v;
  return {};
}

// Splits "host:port" / "[v6]:port"; the port defaults to `default_port` when absent.
bool split_authority(std::string_view authority, std::string& host, unsigned short& port, unsigned short default_port) {
  std::string_view port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (!rest.starts_with(':') || (port_text = rest.substr(1)).empty())) return false;
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  // CONNECT passes 0 as the default, so a target without a port fails; plain forwarding passes 80.
  if (port_text.empty()) {
    port = default_port;
    return port != 0 && !host.empty();
  }
  unsigned value = 0;
  for (char c : port_text) {
    // Checking after each digit keeps value at or below 65535 before the next multiplication, so a
    // long run of digits cannot wrap round.
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) return false;
  }
  port = static_cast<unsigned short>(value);
  return !host.empty();
}

// The loopback address to connect to for `host`, or nullopt when it is not a loopback name.
std::optional<asio::ip::address> loopback_address(const std::string& host) {
  if (iequals(host, "localhost")) return asio::ip::make_address("127.0.0.1");
  // No name lookup happens: apart from localhost, the host must be an address literal such as ::1.
  // The error_code overload turns any other name into nullopt instead of an exception.
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return address;
}

// Copies one direction until the read ends or the write fails, then shuts down the sending side of
// `to`. That peer sees end of stream while the opposite pump can still deliver its data.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> reply_and_close(tcp::socket& client, std::string status_line, std::string extra = {}) {
  std::string text = status_line + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(text), use_tuple);
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  client.close(ignored);
}

asio::awaitable<void> proxy_connection(tcp::socket client, ProxyConfig& config) {
  std::string data;
  // The read may run past the blank line. n counts up to and including it, so what follows in
  // `data` is the start of a body or of tunnelled bytes and is kept for upstream. A head that does
  // not end within 64 KiB is an error, and the connection closes without a reply.
  auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(data, 64 * 1024), "\r\n\r\n", use_tuple);
  if (ec) co_return;
  const std::string head_text = data.substr(0, n);
  const std::string rest = data.substr(n);
  // Logged before any check, so refused requests appear in the log too. The fixed reply then takes
  // precedence over parsing and credentials.
  config.log.write(escape_visibly(head_text));

  if (!config.fixed_reply.empty()) co_return co_await reply_and_close(client, config.fixed_reply);
  auto head = parse_head(head_text);
  if (!head) co_return co_await reply_and_close(client, "HTTP/1.1 400 Bad Request");
  if (!config.expected_authorization.empty() &&
      field(*head, "Proxy-Authorization") != config.expected_authorization)
    co_return co_await reply_and_close(client, "HTTP/1.1 407 Proxy Authentication Required",
                                       "Proxy-Authenticate: Basic realm=\"testhub\"\r\n");

  const bool tunnel = head->method == "CONNECT";
  std::string authority, path;
  if (tunnel) {
    authority = head->target;
  } else if (head->target.starts_with("http://")) {
    // With the scheme's 7 characters gone, "localhost:8080?x=1" gives the authority localhost:8080
    // and the path "?x=1", which becomes "/?x=1" because the forwarded target has to start with a
    // slash.
    std::string_view t = std::string_view(head->target).substr(7);
    auto slash = t.find_first_of("/?");
    authority = t.substr(0, slash);
    path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
    if (path.starts_with('?')) path.insert(0, "/");
  } else {
    co_return co_await reply_and_close(client, "HTTP/1.1 400 Bad Request");
  }
  std::string host;
  unsigned short port = 0;
  if (!split_authority(authority, host, port, tunnel ? 0 : 80))
    co_return co_await reply_and_close(client, "HTTP/1.1 400 Bad Request");
  auto address = loopback_address(host);
  if (!address) co_return co_await reply_and_close(client, "HTTP/1.1 403 Forbidden");

  tcp::socket upstream(client.get_executor());
  auto [cec] = co_await upstream.async_connect(tcp::endpoint(*address, port), use_tuple);
  if (cec) co_return co_await reply_and_close(client, "HTTP/1.1 502 Bad Gateway");

  // Collects what upstream must get before the pumps start: for a tunnel just the bytes the client
  // sent early, otherwise the rewritten head followed by those bytes.
  std::string first;
  if (tunnel) {
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(client, asio::buffer(established), use_tuple);
    if (wec) co_return;
  } else {
    // One request per proxied connection keeps forwarding a plain byte pump.
    first = head->method + " " + path + " " + head->version + "\r\n";
    // Fields meant for the proxy are left out, and the client's Connection field gives way to
    // "Connection: close". That asks upstream to end the connection after its answer, which is
    // what finishes the upstream-to-client pump.
    for (const auto& [name, value] : head->fields) {
      if (iequals(name, "Proxy-Authorization") || iequals(name, "Proxy-Connection") || iequals(name, "Connection"))
        continue;
      first += name + ": " + value + "\r\n";
    }
    first += "Connection: close\r\n\r\n";
  }
  first += rest;
  if (!first.empty()) {
    auto [wec, w] = co_await asio::async_write(upstream, asio::buffer(first), use_tuple);
    if (wec) co_return;
  }
  // Waits for both directions. The pumps handle errors by returning, not throwing, so the end of
  // one does not cancel the other.
  co_await (pump(client, upstream) && pump(upstream, client));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ProxyConfig& config) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), proxy_connection(std::move(socket), config), asio::detached);
  }
}

}  // namespace

// The coroutines refer to log, config and acceptor, which stay in scope while io.run() runs them
// on this one thread; connections therefore write to the log one at a time.
int run_proxy(const Options& options) {
  try {
    asio::io_context io(1);
    RequestLog log(options.log);
    // An empty setting has to stay empty: basic_credentials would turn it into "Basic ", and
    // requests without exactly that value would get 407.
    ProxyConfig config{options.proxy_auth.empty() ? std::string() : basic_credentials(options.proxy_auth),
                       options.proxy_reply, log};
    tcp::acceptor acceptor = open_listener(io, options.bind, options.port);
    asio::co_spawn(io, accept_loop(acceptor, config), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "testhub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quillmoor::testhub
