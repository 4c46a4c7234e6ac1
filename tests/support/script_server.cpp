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

struct ScriptServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ctx;
  std::atomic<bool> stopping{false};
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
    static const unsigned char id[] = "script-server";
    SSL_CTX_set_session_id_context(impl_->ctx->native_handle(), id, sizeof id - 1);
  }
  tcp::endpoint ep(ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
  impl_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(impl_->acceptor.local_endpoint());
  } catch (...) {
  }
  thread_.join();
}

std::string ScriptServer::base() const {
  std::string host = ipv6_ ? "[::1]" : (tls_ ? "localhost" : "127.0.0.1");
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<std::string> ScriptServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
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
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    auto reply = answer(head);
    if (!reply) return false;
    asio::write(stream, asio::buffer(reply->bytes), ec);
    if (ec) return false;
    if (reply->stall) reply->stall();
    if (reply->start_tls) return true;
    if (reply->close) return false;
  }
}

}  // namespace

void ScriptServer::serve() {
  for (;;) {
    tcp::socket socket(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (impl_->stopping) return;
    if (ec) continue;
    ++connections_;
    auto answer = [this](const std::string& head) -> std::optional<Reply> {
      Script script;
      int index = 0;
      {
        std::lock_guard lock(mutex_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(head);
        script = script_;
      }
      return script(head, index);
    };
    bool start_tls = !plain_first_ || converse(socket, answer);
    if (impl_->ctx && start_tls) {
      asio::ssl::stream<tcp::socket&> tls(socket, *impl_->ctx);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        if (SSL_session_reused(tls.native_handle())) ++resumed_;
        // No close_notify: it would wait for the client's, and body ends are tested without it.
        converse(tls, answer);
      }
    } else if (!plain_first_) {
      converse(socket, answer);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
}

std::string test_cert_dir() {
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
