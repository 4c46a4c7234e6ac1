/*
 * Answers address lookups from a map by host name, asking the resolver only when no fresh entry
 * exists. Both ways end in in_order, which adds the port last, so one kept answer serves any port.
 * Callers report race results through won and unusable, which shape the next lookup.
 */
#include "http/hosts.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quillmoor::http {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Families alternating, the first answered family first (RFC 6555).
std::vector<asio::ip::address> interleaved(const std::vector<asio::ip::address>& answered) {
  std::vector<asio::ip::address> first, other;
  for (const auto& a : answered) (first.empty() || a.is_v4() == first.front().is_v4() ? first : other).push_back(a);
  std::vector<asio::ip::address> order;
  // The longer family's surplus goes last: two IPv6 addresses then one IPv4 come out as IPv6,
  // IPv4, IPv6.
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

}  // namespace

asio::awaitable<Addresses> resolve_name(const std::string& name, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple turns a failed lookup into a value to return instead of an exception.
  auto [ec, results] = co_await resolver.async_resolve(name, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

Hosts::Hosts(Resolve resolve, Clock now) : resolve_(std::move(resolve)), now_(std::move(now)) {}

std::vector<tcp::endpoint> Hosts::in_order(const Host& host, std::uint16_t port) const {
  std::vector<asio::ip::address> order = interleaved(host.addresses);
  if (host.winner) {
    auto won = std::find(order.begin(), order.end(), *host.winner);
    // Moves the winner to the front and keeps the others' order: a, b, c with winner c becomes c,
    // a, b. A winner missing from a newer answer changes nothing.
    if (won != order.end()) std::rotate(order.begin(), won, won + 1);
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : order) endpoints.emplace_back(a, port);
  return endpoints;
}

const Hosts::Host* Hosts::fresh(const std::string& name) const {
  auto found = hosts_.find(name);
  // A stale entry stays in the map, so its winner is still there when the answer is renewed.
  if (found == hosts_.end() || found->second.addresses.empty() || now_() - found->second.asked >= kept_answer_life)
    return nullptr;
  return &found->second;
}

std::optional<std::vector<tcp::endpoint>> Hosts::kept(const std::string& name, std::uint16_t port) const {
  const Host* host = fresh(name);
  if (host == nullptr) return std::nullopt;
  return in_order(*host, port);
}

asio::awaitable<Addresses> Hosts::addresses(const std::string& name, std::uint16_t port) {
  if (auto known = kept(name, port)) co_return std::move(*known);
  // Taken before the wait, so the time the resolver needs counts towards the answer's age.
  const auto asked = now_();
  Addresses answered = co_await resolve_(name, port);
  if (!answered || answered->empty()) co_return answered;
  // Looked up only after the wait, during which another coroutine may have erased the entry.
  Host& host = hosts_[name];
  host.addresses.clear();
  for (const auto& endpoint : *answered) host.addresses.push_back(endpoint.address());
  host.asked = asked;
  co_return in_order(host, port);
}

void Hosts::unusable(const std::string& name) { hosts_.erase(name); }

void Hosts::won(const std::string& name, const asio::ip::address& winner) {
  // A name with no entry is passed over, as an entry holds a resolver's answer.
  if (auto found = hosts_.find(name); found != hosts_.end()) found->second.winner = winner;
}

}  // namespace quillmoor::http
