#pragma once
// Index retrieval: the hub's listings walked depth first into one flat file list.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "download/listing.h"
#include "download/stop.h"
#include "url/url.h"

namespace quillmoor::download {

// One listing answer as it came: what answered, and the body's bytes.
struct ListingAnswer {
  std::string body;
  std::optional<std::string> content_type;
  unsigned status = 200;
  std::string reason = "OK";  // as received: any bytes
  std::string proxy;          // the proxy that passed it on (scheme://host:port); empty: direct
  std::string redirected_to;  // where the answer came from when a redirect led elsewhere, shown form
};

// Bounds a hub cannot push a walk past: a real repository is a few levels deep and its listings
// are a few megabytes (a million entries are about 70 MB).
struct WalkLimits {
  std::size_t listing_bytes = std::size_t{512} << 20;  // body bytes of one listing
  std::size_t depth = 1000;                            // directory levels below the model page
};

// Fetches the listing at a listing address (query json=true), reading at most `max_bytes` + 1
// body bytes: a body found larger than `max_bytes` is left unread beyond that.
using FetchListing = std::function<boost::asio::awaitable<Result<ListingAnswer>>(const url::Url& listing,
                                                                                 std::size_t max_bytes)>;

// The hub's answer to a listing address, whatever its status: an error page fails as a listing.
boost::asio::awaitable<Result<ListingAnswer>> fetch_listing(const url::Url& listing, std::size_t max_bytes);

// Appends every file below the directory page `address` to `files`, depth first in listing
// order, asking `fetch` for each listing. On a stop `files` holds whatever was appended so far.
boost::asio::awaitable<Result<void>> get_index(std::string address, FileList& files,
                                               FetchListing fetch = fetch_listing, WalkLimits limits = {});

}  // namespace quillmoor::download
