#include "download/index.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "download/diagnostic.h"
#include "http/client.h"
#include "text/encoding.h"
#include "url/origin.h"
#include "url/shown.h"

namespace quillmoor::download {
namespace {

// A listing address as the cycle guard compares it: "/models/o/m//D/" and "/models/o/m/D" are the
// same directory to any hub, and an entry naming its own listing in another spelling must not
// start the walk over.
std::string walk_key(const url::Url& listing) {
  std::string path;
  for (char c : listing.path()) {
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path += c;
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return url::origin_key(listing).append(path).append("?").append(listing.query().value_or(""));
}

// Listing addresses already walked: a hub whose directory entry leads back to an ancestor (or to
// any listing seen before) would otherwise make the walk endless; such an entry adds nothing new.
using Walked = std::unordered_set<std::string>;

struct Walk {
  FileList& files;
  Walked walked;
  const FetchListing& fetch;
  WalkLimits limits;
  std::size_t record_bytes = 0;  // counted so far against limits.record_bytes
};

boost::asio::awaitable<Result<void>> walk(std::string address, Walk& w, std::size_t depth) {
  auto parsed = url::parse(address);
  if (!parsed) co_return Stop{"解析模型地址错误", bad_address(address, parsed.error())};
  url::Url listing = std::move(*parsed);
  listing.set_search("json=true");
  w.walked.insert(walk_key(listing));
  w.record_bytes += 3 * listing.href().size();
  if (w.record_bytes > w.limits.record_bytes)
    co_return Stop{"获取文件列表失败", too_many_records(listing, w.limits.record_bytes)};

  Index index;
  {
    auto answer = co_await w.fetch(listing, w.limits.listing_bytes);
    if (!answer) co_return answer.error();
    if (answer->body.size() > w.limits.listing_bytes)
      co_return Stop{"获取文件列表失败", listing_too_large(listing, *answer, w.limits.listing_bytes)};
    std::string text = text::decode(answer->body, text::encoding_for_content_type(answer->content_type));
    // The bytes are the text now: not both, and the records, at once. Only their start stays, for
    // a diagnostic to tell an HTML page.
    answer->body.resize(std::min<std::size_t>(answer->body.size(), 4096));
    answer->body.shrink_to_fit();
    auto read = read_listing(text, w.limits.record_bytes - w.record_bytes);
    if (!read && read.error().over_bound)
      co_return Stop{"获取文件列表失败", too_many_records(listing, w.limits.record_bytes)};
    if (!read) co_return Stop{"解析文件列表失败", not_a_listing(listing, *answer, read.error(), hub_error_text(text))};
    index = std::move(*read);
  }
  for (const DlFile& entry : index.files) w.record_bytes += record_bytes(entry);

  for (auto& entry : index.files) {
    if (entry.type != "dir") {
      w.files.push_back(std::move(entry));
      continue;
    }
    listing.set_pathname(entry.path);
    if (w.walked.contains(walk_key(listing))) continue;
    if (depth + 1 > w.limits.depth) co_return Stop{"获取文件列表失败", too_deep(listing, w.limits.depth)};
    auto below = co_await walk(std::string(listing.href()), w, depth + 1);
    if (!below) co_return below;
  }
  co_return Result<void>();
}

// The stop for a listing request that got no answer; a client that could not be made at all says so.
Stop listing_unanswered(const http::Error& error) {
  if (error.failure == http::Failure::tls_setup) return no_client(error);
  return Stop{"获取文件列表失败", request_failed(error)};
}

// The hub's answer to one listing address, through a client of its own.
boost::asio::awaitable<Result<ListingAnswer>> fetch_one(http::Connector& connector, const url::Url& listing,
                                                        std::size_t max_bytes) {
  http::Client client(connector);
  auto sent = co_await client.send("GET", listing);
  if (!sent) co_return listing_unanswered(sent.error());
  // The status is not examined: an error page fails as a listing-document fault, which then
  // names the status to say why.
  ListingAnswer answer;
  answer.status = sent->status();
  answer.reason = sent->reason();
  answer.proxy = sent->proxy();
  if (auto type = sent->header("content-type")) answer.content_type = std::string(*type);
  if (sent->url() != listing) answer.redirected_to = url::shown(sent->url());
  for (;;) {
    http::Piece piece = co_await sent->read_piece();
    if (piece.kind == http::Piece::Kind::end) break;
    if (piece.kind == http::Piece::Kind::error)
      co_return Stop{"获取文件列表失败", body_broke_off(listing, answer, *piece.error)};
    // One byte past the bound is enough to know the body is over it; the rest stays unread.
    const std::size_t room = max_bytes + 1 - answer.body.size();
    answer.body.append(reinterpret_cast<const char*>(piece.data.data()), std::min(room, piece.data.size()));
    if (answer.body.size() > max_bytes) break;
  }
  co_return answer;
}

}  // namespace

FetchListing fetch_listing(http::Connector& connector) {
  return [&connector](const url::Url& listing, std::size_t max_bytes) { return fetch_one(connector, listing, max_bytes); };
}

boost::asio::awaitable<Result<void>> get_index(std::string address, FileList& files, FetchListing fetch,
                                               WalkLimits limits) {
  Walk w{files, {}, fetch, limits};
  co_return co_await walk(std::move(address), w, 0);
}

}  // namespace quillmoor::download
