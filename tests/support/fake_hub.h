#pragma once
// Listings served from memory through the walk's fetch seam, for tests that need no network.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <string>
#include <vector>

#include "download/index.h"

namespace quillmoor::download::testing {

// Listing address (query json=true) → answer. An address it does not know gets a page that is no
// listing, as a hub's 404 would be.
struct FakeHub {
  std::map<std::string, Result<ListingAnswer>> answers;
  std::vector<std::string> asked{};  // listing addresses, in the order asked

  FetchListing fetch() {
    return [this](const url::Url& listing) -> boost::asio::awaitable<Result<ListingAnswer>> {
      std::string address(listing.href());
      asked.push_back(address);
      auto found = answers.find(address);
      if (found == answers.end()) co_return ListingAnswer{"<html>Not Found</html>", "text/html"};
      co_return found->second;
    };
  }
};

// A listing document of the given entries, each written as JSON members.
inline ListingAnswer listing(const std::vector<std::string>& entries) {
  std::string body = R"({"files":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + ("{" + entries[i] + "}");
  return ListingAnswer{body + "]}", "application/json"};
}

inline std::string file_entry(const std::string& name, const std::string& path) {
  return R"("name":")" + name + R"(","path":")" + path + R"(","type":"file","size":1,"mtime":0)";
}

inline std::string dir_entry(const std::string& name, const std::string& path) {
  return R"("name":")" + name + R"(","path":")" + path + R"(","type":"dir","size":0,"mtime":0)";
}

// Runs one task to its end on a private context.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return future.get();
}

}  // namespace quillmoor::download::testing
