#pragma once
// What a run has learnt of the hosts it connects to: each name's addresses as the system's
// resolver gave them, kept for a while, and the address that won the last race to it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::http {

// The addresses a host name has for `port`, in the order they are to be tried, or why there are
// none. A name's only: an IP literal is its own address.
using Addresses = boost::system::result<std::vector<boost::asio::ip::tcp::endpoint>>;
using Resolve = std::function<boost::asio::awaitable<Addresses>(const std::string& name, std::uint16_t port)>;

// The system's resolver (getaddrinfo on the runtime's resolver thread), in the order it answers.
boost::asio::awaitable<Addresses> resolve_name(const std::string& name, std::uint16_t port);

// How long a resolver's answer is used before the name is asked again.
inline constexpr std::chrono::seconds kept_answer_life{60};

class Hosts {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Hosts(Resolve resolve = resolve_name, Clock now = std::chrono::steady_clock::now);

  // The addresses to try for `name`, families alternating with the first answered family first,
  // and the last race's winner ahead of all: the kept answer while it is younger than
  // kept_answer_life, else the resolver's, kept when it holds an address.
  boost::asio::awaitable<Addresses> addresses(const std::string& name, std::uint16_t port);

  // The same from the kept answer alone, without asking the resolver; none when there is no
  // answer young enough.
  std::optional<std::vector<boost::asio::ip::tcp::endpoint>> kept(const std::string& name, std::uint16_t port) const;
  // Whether kept() has an answer for `name` now.
  bool knows(const std::string& name) const { return fresh(name) != nullptr; }

  // Every address of `name` failed: its answer is not kept, and the next connection asks again.
  void unusable(const std::string& name);

  // A race among the addresses of `name` was won by `winner`: later connections try it first.
  void won(const std::string& name, const boost::asio::ip::address& winner);

 private:
  struct Host {
    std::vector<boost::asio::ip::address> addresses;  // as the resolver answered
    std::chrono::steady_clock::time_point asked;
    std::optional<boost::asio::ip::address> winner;
  };
  std::vector<boost::asio::ip::tcp::endpoint> in_order(const Host& host, std::uint16_t port) const;
  // The kept answer for `name` while it is young enough; null otherwise.
  const Host* fresh(const std::string& name) const;

  Resolve resolve_;
  Clock now_;
  std::map<std::string, Host, std::less<>> hosts_;
};

}  // namespace quillmoor::http
