#pragma once
// Index retrieval: the hub's listings walked depth first into one flat file list.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "download/listing.h"
#include "download/stop.h"
#include "url/url.h"

namespace quillmoor::download {

// One listing answer as it came: the body's bytes and its Content-Type, if any.
struct ListingAnswer {
  std::string body;
  std::optional<std::string> content_type;
};

// Fetches the listing at a listing address (query json=true).
using FetchListing = std::function<boost::asio::awaitable<Result<ListingAnswer>>(const url::Url& listing)>;

// The hub's answer to a listing address, whatever its status: an error page fails as a listing.
boost::asio::awaitable<Result<ListingAnswer>> fetch_listing(const url::Url& listing);

// Appends every file below the directory page `address` to `files`, depth first in listing
// order, asking `fetch` for each listing. On a stop `files` holds whatever was appended so far.
boost::asio::awaitable<Result<void>> get_index(std::string address, FileList& files,
                                               FetchListing fetch = fetch_listing);

}  // namespace quillmoor::download
