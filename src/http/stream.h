#pragma once
// A byte stream to a server: plain TCP, TLS, or TLS inside TLS (an https proxy tunnel), behind one
// small interface so the request and body code is written once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace quillmoor::http {

using ReadResult = std::pair<boost::system::error_code, std::size_t>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available (at least one byte) into `into`; eof as an error code.
  virtual boost::asio::awaitable<ReadResult> read_some(std::span<std::byte> into) = 0;
  // True when more bytes can be read at once (decrypted bytes held, or bytes on the socket).
  virtual bool ready() = 0;
  // Writes all of `bytes`.
  virtual boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) = 0;
  // True when the server has closed the connection (a connection that waited before its request).
  virtual bool peer_closed() = 0;
};

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<TcpSocket>;
using TlsInTls = boost::asio::ssl::stream<TlsSocket>;

}  // namespace quillmoor::http
