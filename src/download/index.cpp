#include "download/index.h"

#include <unordered_set>
#include <utility>

#include "http/client.h"
#include "text/encoding.h"

namespace quillmoor::download {
namespace {

// Listing addresses already walked: a hub whose directory entry leads back to an ancestor (or to
// any listing seen before) would otherwise make the walk endless; such an entry adds nothing new.
using Walked = std::unordered_set<std::string>;

boost::asio::awaitable<Result<void>> walk(std::string address, FileList& files, Walked& walked,
                                          const FetchListing& fetch) {
  auto parsed = url::parse(address);
  if (!parsed) co_return Stop{"解析模型地址错误", parsed.error().message};
  url::Url listing = std::move(*parsed);
  listing.set_search("json=true");
  walked.insert(std::string(listing.href()));

  Index index;
  {
    auto answer = co_await fetch(listing);
    if (!answer) co_return answer.error();
    std::string text = text::decode(answer->body, text::encoding_for_content_type(answer->content_type));
    auto read = read_listing(text);
    if (!read) co_return Stop{"解析文件列表失败", read.error().message()};
    index = std::move(*read);
  }

  for (auto& entry : index.files) {
    if (entry.type != "dir") {
      files.push_back(std::move(entry));
      continue;
    }
    listing.set_pathname(entry.path);
    std::string sub(listing.href());
    if (walked.contains(sub)) continue;
    auto below = co_await walk(std::move(sub), files, walked, fetch);
    if (!below) co_return below;
  }
  co_return Result<void>();
}

}  // namespace

boost::asio::awaitable<Result<ListingAnswer>> fetch_listing(const url::Url& listing) {
  auto client = make_client();
  if (!client) co_return client.error();
  auto sent = co_await client->send("GET", listing);
  if (!sent) co_return Stop{"获取文件列表失败", sent.error().message()};
  ListingAnswer answer;
  // The status is not examined: an error page fails as a listing-document fault.
  if (auto read = co_await sent->read_all(answer.body); !read) co_return Stop{"获取文件列表失败", read.error().message()};
  if (auto type = sent->header("content-type")) answer.content_type = std::string(*type);
  co_return answer;
}

boost::asio::awaitable<Result<void>> get_index(std::string address, FileList& files, FetchListing fetch) {
  Walked walked;
  co_return co_await walk(std::move(address), files, walked, fetch);
}

}  // namespace quillmoor::download
