/*
 * Accepts loopback connections on one thread and answers each on a further thread, in plain text,
 * in TLS, or in plain text that turns to TLS. The accept loop registers a connection in Impl and
 * hands it to its thread, which reads request heads, records them and sends what the script
 * returns. Two mutexes split the state: the one in Impl covers connections and their threads, the
 * server's own covers the script and the recorded requests. Destruction ends the accept loop
 * first, then shuts the remaining sockets down and joins their threads.
 */
#include "support/script_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <stdexcept>

namespace quillmoor::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// One accepted connection. The list in Impl and the connection's thread share ownership, so
// hang_up() and the destructor can still reach the socket after that thread has ended.
struct ScriptServer::Conversation {
  Conversation(asio::io_context& io, int n) : socket(io), number(n) {}
  tcp::socket socket;
  int number;
  bool asked = false;  // a request came on it (under Impl::mutex)
  bool hung_up = false;
};

// The io_context comes first so that it outlives the acceptor and the sockets built on it.
struct ScriptServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ctx;
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards what follows
  std::vector<std::shared_ptr<Conversation>> open;
  std::vector<std::thread> threads;
  int hang_ups = 0;  // connections still to be closed before their first request
};

ScriptServer::ScriptServer(Script script, std::optional<TlsFiles> tls, bool ipv6, bool plain_first)
    : impl_(std::make_unique<Impl>()),
      tls_(tls.has_value() && !plain_first),
      ipv6_(ipv6),
      plain_first_(plain_first),
      script_(std::move(script)) {
  if (tls) {
    impl_->ctx.emplace(asio::ssl::context::tls_server);
    impl_->ctx->use_certificate_chain_file(tls->cert);
    impl_->ctx->use_private_key_file(tls->key, asio::ssl::context::pem);
    // OpenSSL resumes a session only under a matching context id. The length, 13, leaves out the
    // terminating zero.
    static const unsigned char id[] = "script-server";
    SSL_CTX_set_session_id_context(impl_->ctx->native_handle(), id, sizeof id - 1);
  }
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint ep(ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
  // Set before the wake-up connection, so that serve() sees it as soon as accept returns.
  impl_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(impl_->acceptor.local_endpoint());
  } catch (...) {
  }
  // Once the accept thread is gone, nothing adds to the connection or thread lists any more.
  thread_.join();
  // Connections a client still holds open: their reads end here.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& c : impl_->open) {
      boost::system::error_code ec;
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    threads = std::move(impl_->threads);
  }
  // Joined without the lock, since each thread takes Impl's mutex on its way out and would
  // otherwise deadlock here.
  for (auto& t : threads) t.join();
}

void ScriptServer::hang_up(int count) {
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->open) {
    if (count == 0) break;
    if (c->asked || c->hung_up) continue;
    boost::system::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->hung_up = true;
    ++hung_up_;
    --count;
  }
  // What is left falls on later connections: with two idle ones and a count of 3, both are closed
  // now and the next one accepted is closed at once.
  impl_->hang_ups += count;
}

std::string ScriptServer::base() const {
  std::string host = ipv6_ ? "[::1]" : (tls_ ? "localhost" : "127.0.0.1");
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<std::string> ScriptServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<int> ScriptServer::request_connections() const {
  std::lock_guard lock(mutex_);
  return request_connections_;
}

void ScriptServer::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

namespace {

// Answers requests until the connection ends; true when a reply asked for TLS to start.
template <class S>
bool converse(S& stream, const std::function<std::optional<Reply>(const std::string&)>& answer) {
  asio::streambuf buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = asio::read_until(stream, buf, "\r\n\r\n", ec);
    if (ec) return false;
    // read_until may read beyond the empty line, so only the first n bytes are taken and the rest
    // stays buffered for the next round. "GET / HTTP/1.1" with its two line ends gives n = 18.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    auto reply = answer(head);
    if (!reply) return false;
    asio::write(stream, asio::buffer(reply->bytes), ec);
    if (ec) return false;
    if (reply->stall) reply->stall();
    // Tested before close, which is true by default and would otherwise end the connection instead
    // of starting TLS.
    if (reply->start_tls) return true;
    if (reply->close) return false;
  }
}

}  // namespace

void ScriptServer::serve() {
  for (;;) {
    // Numbered before the counter goes up, so the first connection is 0 and a failed accept uses
    // up no number.
    auto c = std::make_shared<Conversation>(impl_->io, connections_);
    boost::system::error_code ec;
    impl_->acceptor.accept(c->socket, ec);
    if (impl_->stopping) return;
    if (ec) continue;
    ++connections_;
    // Registering the connection and checking for pending hang-ups happen under one lock, so a
    // concurrent hang_up() either finds it in the list or has already raised the count.
    std::lock_guard lock(impl_->mutex);
    impl_->open.push_back(c);
    if (impl_->hang_ups > 0) {
      --impl_->hang_ups;
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
      c->hung_up = true;
      ++hung_up_;
      continue;
    }
    if (stall_) continue;  // held open until the server ends
    impl_->threads.emplace_back([this, c] { converse_on(c); });
  }
}

void ScriptServer::converse_on(std::shared_ptr<Conversation> c) {
  auto answer = [&](const std::string& head) -> std::optional<Reply> {
    {
      // Checking hung_up and setting asked in one step keeps hang_up() from picking a connection
      // whose request is already being answered.
      std::lock_guard lock(impl_->mutex);
      if (c->hung_up) return std::nullopt;
      c->asked = true;
    }
    Script script;
    int index = 0;
    {
      std::lock_guard lock(mutex_);
      // Counts requests over all connections, not per connection.
      index = static_cast<int>(requests_.size());
      requests_.push_back(head);
      request_connections_.push_back(c->number);
      // Copied so that the script runs without the lock: it may block, or call requests() or
      // set_script(), without holding up other connections.
      script = script_;
    }
    return script(head, index);
  };
  tcp::socket& socket = c->socket;
  boost::system::error_code ec;
  // Without plain_first this is true at once and no plain text is read. With it, the plain
  // conversation runs first and TLS follows only if a reply asked for it.
  bool start_tls = !plain_first_ || converse(socket, answer);
  if (impl_->ctx && start_tls) {
    asio::ssl::stream<tcp::socket&> tls(socket, *impl_->ctx);
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      ++handshakes_;
      if (SSL_session_reused(tls.native_handle())) ++resumed_;
      // No close_notify: it would wait for the client's, and body ends are tested without it.
      converse(tls, answer);
    }
  } else if (!plain_first_) {
    converse(socket, answer);
  }
  {
    std::lock_guard lock(impl_->mutex);
    // A failed handshake counts here too, since asked is set only by a complete request head.
    if (!c->asked && !c->hung_up && !impl_->stopping) ++closed_unused_;
    // Closed with the server: the destructor may still be shutting it down from another thread.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

std::string test_cert_dir() {
  // Runs once per process. If the script fails, the exception leaves the value unset and the next
  // call tries again.
  static const std::string dir = [] {
    std::string d = std::string(QUILLMOOR_BINARY_DIR) + "/http-test-certs";
    // Parallel test processes share the directory: one makes it, the others wait on the lock.
    std::string cmd = "flock " + d + ".lock sh " + QUILLMOOR_SOURCE_DIR + "/tools/testhub/make-test-certs.sh " + d;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    return d;
  }();
  return dir;
}

}  // namespace quillmoor::http::testing
