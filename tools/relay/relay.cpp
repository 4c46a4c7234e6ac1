// relay: a slow link made of loopback, for the latency benchmark (bench/latency.sh). It accepts on
// 127.0.0.1 and passes each connection on to a loopback port; each direction's bytes arrive half a
// round trip after they left, in order, and a new connection's first bytes leave one round trip
// after it was opened (its TCP handshake's). An optional rate caps each direction of each
// connection. One line per connection opened and closed, with its bytes, goes to the log.
//
//   relay --to PORT --rtt MS [--port P] [--rate BYTES-PER-SECOND] [--log FILE]
//
// Prints "listening on PORT" (flushed) once ready, and relays until killed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

struct Settings {
  std::uint16_t to = 0;
  std::uint16_t port = 0;
  Clock::duration rtt{};
  double rate = 0;  // bytes per second; 0: no cap
  std::FILE* log = stderr;
};

// Bytes read from one side and not yet delivered to the other, each with the time it is due.
struct Chunk {
  std::vector<char> bytes;
  Clock::time_point due;
  bool end = false;  // the sending side closed (or broke) its connection here
};

// One direction of a connection.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex)
      : arrived(ex, Clock::time_point::max()), drained(ex, Clock::time_point::max()), due(ex) {}
  std::deque<Chunk> chunks;
  std::size_t queued = 0;        // bytes in `chunks`
  Clock::time_point not_before;  // no byte leaves before this
  Clock::time_point link_free;   // with a rate: when the bytes before have left
  std::uint64_t delivered = 0;
  asio::steady_timer arrived;  // cancelled when a chunk is queued
  asio::steady_timer drained;  // cancelled when bytes are delivered
  asio::steady_timer due;
};

struct Connection {
  Connection(tcp::socket c, const asio::any_io_executor& ex) : client(std::move(c)), server(ex), up(ex), down(ex) {}
  tcp::socket client, server;
  Direction up, down;  // client to server, server to client
  int ended = 0;       // directions done
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

// Reads from `from` as long as the queue has room, stamping each chunk with when it arrives. The
// first parameter holds the connection for as long as this runs.
awaitable<void> take(std::shared_ptr<Connection>, tcp::socket& from, Direction& d, std::size_t room,
                     const Settings& s) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    while (d.queued >= room) co_await d.drained.async_wait(as_tuple);
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), as_tuple);
    Chunk chunk;
    chunk.end = ec || n == 0;
    if (!chunk.end) chunk.bytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
    Clock::time_point leaves = std::max(Clock::now(), d.not_before);
    if (s.rate > 0) {
      leaves = std::max(leaves, d.link_free) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / s.rate));
      d.link_free = leaves;
    }
    chunk.due = leaves + s.rtt / 2;
    d.queued += n;
    d.chunks.push_back(std::move(chunk));
    d.arrived.cancel();
    if (ec || n == 0) co_return;
  }
}

// Delivers the chunks to `to` in order, each at its time; the end as a shutdown of sending.
awaitable<void> give(tcp::socket& to, Direction& d, Connection& c) {
  for (;;) {
    while (d.chunks.empty()) co_await d.arrived.async_wait(as_tuple);
    Chunk chunk = std::move(d.chunks.front());
    d.chunks.pop_front();
    d.due.expires_at(chunk.due);
    co_await d.due.async_wait(as_tuple);
    boost::system::error_code ec;
    if (!chunk.end) std::tie(ec, std::ignore) = co_await asio::async_write(to, asio::buffer(chunk.bytes), as_tuple);
    d.queued -= chunk.bytes.size();
    d.delivered += chunk.bytes.size();
    d.drained.cancel();
    if (ec) {
      c.close();  // the other side is gone: so is this connection
      co_return;
    }
    if (chunk.end) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

awaitable<void> direction(std::shared_ptr<Connection> c, tcp::socket& from, tcp::socket& to, Direction& d,
                          std::size_t room, const Settings& s) {
  auto ex = co_await asio::this_coro::executor;
  // The reader runs beside the writer; the writer ends after the reader's end marker.
  asio::co_spawn(ex, take(c, from, d, room, s), asio::detached);
  co_await give(to, d, *c);
}

awaitable<void> relay(std::shared_ptr<Connection> c, int number, const Settings& s) {
  auto ex = co_await asio::this_coro::executor;
  const Clock::time_point opened = Clock::now();
  std::fprintf(s.log, "connection %d opened\n", number);
  std::fflush(s.log);
  auto [ec] = co_await c->server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.to), as_tuple);
  if (ec) {
    std::fprintf(s.log, "connection %d refused by port %u: %s\n", number, s.to, ec.message().c_str());
    std::fflush(s.log);
    c->close();
    co_return;
  }
  // Neither side waits to gather small writes: the delays are the relay's alone.
  boost::system::error_code ignored;
  c->server.set_option(tcp::no_delay(true), ignored);
  c->up.not_before = opened + s.rtt;
  // Room for what the link holds at its rate, and never less than a few read buffers.
  const std::size_t room = std::max<std::size_t>(
      4 << 20, static_cast<std::size_t>(s.rate * std::chrono::duration<double>(s.rtt).count()));
  auto finished = [c, number, opened, &s](std::exception_ptr) {
    if (++c->ended < 2) return;
    c->close();
    const double lived = std::chrono::duration<double>(Clock::now() - opened).count();
    std::fprintf(s.log, "connection %d closed: %llu bytes up, %llu bytes down, %.3f s\n", number,
                 static_cast<unsigned long long>(c->up.delivered), static_cast<unsigned long long>(c->down.delivered),
                 lived);
    std::fflush(s.log);
  };
  asio::co_spawn(ex, direction(c, c->client, c->server, c->up, room, s), finished);
  asio::co_spawn(ex, direction(c, c->server, c->client, c->down, room, s), finished);
}

awaitable<void> accept_all(tcp::acceptor& acceptor, const Settings& s) {
  auto ex = co_await asio::this_coro::executor;
  for (int number = 1;; ++number) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    if (ec) continue;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, relay(std::make_shared<Connection>(std::move(socket), ex), number, s), asio::detached);
  }
}

int usage() {
  std::fprintf(stderr, "usage: relay --to PORT --rtt MS [--port P] [--rate BYTES-PER-SECOND] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Settings s;
  bool have_to = false, have_rtt = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    char* end = nullptr;
    const double number = std::strtod(value, &end);
    if (arg == "--log") {
      s.log = std::fopen(value, "a");
      if (!s.log) {
        std::fprintf(stderr, "relay: cannot open %s: %s\n", value, std::strerror(errno));
        return 1;
      }
      continue;
    }
    if (*end != '\0' || number < 0) return usage();
    if (arg == "--to") {
      s.to = static_cast<std::uint16_t>(number);
      have_to = true;
    } else if (arg == "--port") {
      s.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--rtt") {
      s.rtt = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(number));
      have_rtt = true;
    } else if (arg == "--rate") {
      s.rate = number;
    } else {
      return usage();
    }
  }
  if (!have_to || !have_rtt) return usage();

  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), s.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("listening on %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, accept_all(acceptor, s), asio::detached);
  io.run();
}
