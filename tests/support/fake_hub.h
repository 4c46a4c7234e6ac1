#pragma once
// Listings served from memory through the walk's fetch seam, for tests that need no network.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/index.h"

namespace quillmoor::download::testing {

// An answer as it came: status 200 "OK" unless told otherwise, direct from the hub.
inline ListingAnswer answer(std::string body, std::optional<std::string> content_type = std::nullopt,
                            unsigned status = 200, std::string reason = "OK") {
  ListingAnswer a;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  a.status = status;
  a.reason = std::move(reason);
  return a;
}

inline ListingAnswer through_proxy(ListingAnswer a, std::string proxy) {
  a.proxy = std::move(proxy);
  return a;
}

inline ListingAnswer redirected(ListingAnswer a, std::string to) {
  a.redirected_to = std::move(to);
  return a;
}

// Listing address (query json=true) → answer. An address it does not know gets a 404 page that is
// no listing, as a hub's would be. Bodies are cut one byte past the bound asked for, as the real
// fetch stops reading there.
struct FakeHub {
  std::map<std::string, Result<ListingAnswer>> answers;
  std::vector<std::string> asked{};  // listing addresses, in the order asked

  FetchListing fetch() {
    return [this](const url::Url& listing, std::size_t max_bytes) -> boost::asio::awaitable<Result<ListingAnswer>> {
      std::string address(listing.href());
      asked.push_back(address);
      auto found = answers.find(address);
      if (found == answers.end())
        co_return answer("<html>Not Found</html>", "text/html", 404, "Not Found");
      Result<ListingAnswer> answer = found->second;
      if (answer && answer->body.size() > max_bytes) answer->body.resize(max_bytes + 1);
      co_return answer;
    };
  }
};

// A listing document of the given entries, each written as JSON members.
inline ListingAnswer listing(const std::vector<std::string>& entries) {
  std::string body = R"({"files":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + ("{" + entries[i] + "}");
  return answer(body + "]}", "application/json");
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
