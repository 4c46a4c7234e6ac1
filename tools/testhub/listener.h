#pragma once
// Opening the loopback listening socket shared by the hub and the proxy.

#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quillmoor::testhub {

// Binds `address`:`port` (0: any free port), listens, and prints "listening on PORT" flushed.
inline boost::asio::ip::tcp::acceptor open_listener(boost::asio::io_context& io, const std::string& address,
                                                     unsigned short port) {
  using boost::asio::ip::tcp;
  tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(boost::asio::socket_base::max_listen_connections);
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
  return acceptor;
}

}  // namespace quillmoor::testhub
