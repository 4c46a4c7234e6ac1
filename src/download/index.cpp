#include "download/index.h"

#include <unordered_set>
#include <utility>

#include "cli/fatal.h"
#include "http/client.h"
#include "text/encoding.h"
#include "url/url.h"

namespace quillmoor::download {
namespace {

// Listing addresses already walked: a hub whose directory entry leads back to an ancestor (or to
// any listing seen before) would otherwise make the walk endless; such an entry adds nothing new.
using Walked = std::unordered_set<std::string>;

boost::asio::awaitable<std::string> fetch_listing(const url::Url& listing) {
  auto made = http::Client::make();
  if (!made) cli::fatal("创建网络客户端失败", made.error().cause);
  auto& client = *made;

  auto sent = co_await client.send("GET", listing);
  if (!sent) cli::fatal("获取文件列表失败", sent.error().message());
  std::string body;
  // The status is not examined: an error page fails below as a listing-document fault.
  if (auto read = co_await sent->read_all(body); !read) cli::fatal("获取文件列表失败", read.error().message());
  auto encoding = text::encoding_for_content_type(sent->header("content-type"));
  co_return text::decode(body, encoding);
}

boost::asio::awaitable<void> walk(std::string address, FileList& files, Walked& walked) {
  auto parsed = url::parse(address);
  if (!parsed) cli::fatal("解析模型地址错误", parsed.error().message);
  url::Url listing = std::move(*parsed);
  listing.set_search("json=true");
  walked.insert(std::string(listing.href()));

  Index index;
  {
    std::string text = co_await fetch_listing(listing);
    auto read = read_listing(text);
    if (!read.index) cli::fatal("解析文件列表失败", read.fault.message());
    index = std::move(*read.index);
  }

  for (auto& entry : index.files) {
    if (entry.type != "dir") {
      files.push_back(std::move(entry));
      continue;
    }
    listing.set_pathname(entry.path);
    std::string sub(listing.href());
    if (walked.contains(sub)) continue;
    co_await walk(std::move(sub), files, walked);
  }
}

}  // namespace

boost::asio::awaitable<void> get_index(std::string address, FileList& files) {
  Walked walked;
  co_await walk(std::move(address), files, walked);
}

}  // namespace quillmoor::download
