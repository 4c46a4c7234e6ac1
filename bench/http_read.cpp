// Loopback throughput of the client's body read path: a server thread sends one large body with
// Content-Length (plain and TLS), the client reads it through read_piece. Reports MB/s and the
// client thread's CPU time.
//   http_read CERT_DIR [MiB]    CERT_DIR as made by tools/testhub/make-test-certs.sh
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "http/client.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The clock counts only the calling thread, so two readings may be subtracted only when both come
// from the same thread; the server thread's work stays out of the figure.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Serves one request on `acceptor`: the head, then `total` bytes.
void serve(tcp::acceptor& acceptor, asio::ssl::context* tls, std::uint64_t total) {
  asio::io_context io;
  tcp::socket socket(io);
  acceptor.accept(socket);
  std::string chunk(1 << 20, 'x');
  std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(total) + "\r\n\r\n";
  // Takes the plain socket or the TLS stream alike. The request is read up to the blank line that
  // ends its head and then dropped unparsed.
  auto send_all = [&](auto& stream) {
    asio::streambuf request;
    asio::read_until(stream, request, "\r\n\r\n");
    asio::write(stream, asio::buffer(head));
    for (std::uint64_t sent = 0; sent < total; sent += chunk.size())
      asio::write(stream, asio::buffer(chunk.data(), std::min<std::uint64_t>(chunk.size(), total - sent)));
  };
  if (tls) {
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    stream.handshake(asio::ssl::stream_base::server);
    send_all(stream);
  } else {
    send_all(socket);
  }
  // Taking the error code keeps a failed shutdown, such as after the client has closed, from
  // throwing; an exception leaving the thread's function would terminate the program.
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

void run(const char* name, asio::ssl::context* tls, std::uint64_t total) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens once constructed, so the client
  // may connect before the server thread reaches accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = acceptor.local_endpoint().port();
  // The thread borrows the acceptor and the parameters by reference, so it must be joined before
  // either return below.
  std::thread server([&] { serve(acceptor, tls, total); });

  quillmoor::http::Connector connector;
  connector.expect(1);
  quillmoor::http::Client client(connector);
  std::string url = std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/big";
  std::uint64_t received = 0, pieces = 0;
  std::string failure;
  // Timing starts before the request, so connecting and, for https, the TLS handshake count too.
  auto start = std::chrono::steady_clock::now();
  double cpu0 = thread_cpu_seconds();
  asio::io_context client_io;
  // The coroutine writes to locals by reference, which holds because client_io.run() returns only
  // after it has finished. An exception escaping it is dropped by detached, leaving the byte count
  // to reveal it.
  asio::co_spawn(client_io, [&]() -> asio::awaitable<void> {
    auto sent = co_await client.send("GET", *quillmoor::url::parse(url));
    if (!sent) {
      failure = sent.error().cause;
      co_return;
    }
    for (;;) {
      auto piece = co_await sent->read_piece();
      if (piece.kind != quillmoor::http::Piece::Kind::data) {
        if (piece.error) failure = piece.error->cause;
        break;
      }
      received += piece.data.size();
      ++pieces;
    }
  }, asio::detached);
  client_io.run();
  double cpu = thread_cpu_seconds() - cpu0;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.join();
  // A body that ends short without an error also counts as failed, with an empty cause.
  if (!failure.empty() || received != total) {
    std::printf("%s: FAILED after %llu bytes: %s\n", name, static_cast<unsigned long long>(received), failure.c_str());
    return;
  }
  // Size is in MiB but speed in decimal megabytes: 1024 MiB in one second prints 1073.7 MB/s.
  std::printf("%-5s %6.0f MiB in %6.3f s: %8.1f MB/s, client CPU %6.3f s (%3.0f%%), %llu pieces of %.0f KiB avg\n", name,
              static_cast<double>(total) / (1 << 20), seconds, static_cast<double>(total) / seconds / 1e6, cpu,
              100 * cpu / seconds, static_cast<unsigned long long>(pieces),
              static_cast<double>(total) / static_cast<double>(pieces) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_read CERT_DIR [MiB]\n");
    return 2;
  }
  std::string dir = argv[1];
  std::uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  // The environment is changed before run starts a thread, since changing it while another thread
  // reads it is a data race.
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(dir + "/localhost.pem");
  tls.use_private_key_file(dir + "/localhost.key", asio::ssl::context::pem);
  run("http", nullptr, total);
  run("https", &tls, total);
}
