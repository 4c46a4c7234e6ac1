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

namespace quillmoor::http {
class Connector;
}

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

// Bounds a hub cannot push a walk past, so that whatever it sends the walk stays well under 1 GiB
// of memory: a real repository is a few levels deep, a directory's listing a few megabytes, and a
// million files with their directories take about 300 MiB of records.
struct WalkLimits {
  // Body bytes of one listing. Its decoded text may be three times as long (a byte that is no
  // character becomes U+FFFD), and both are held at once: 64 MiB is a directory of some 600,000
  // entries.
  std::size_t listing_bytes = std::size_t{64} << 20;
  std::size_t depth = 1000;  // directory levels below the model page
  // Every entry of every listing by record_bytes (the file list, the records still to be taken,
  // the directories), and three bytes for each byte of each listing address walked (a level holds
  // its address as text and as a URL, and the walked addresses are kept). Without it a tree of
  // new directories would have no end.
  std::size_t record_bytes = std::size_t{384} << 20;
};

// Fetches the listing at a listing address (query json=true), reading at most `max_bytes` + 1
// body bytes: a body found larger than `max_bytes` is left unread beyond that.
using FetchListing = std::function<boost::asio::awaitable<Result<ListingAnswer>>(const url::Url& listing,
                                                                                 std::size_t max_bytes)>;

// The hub's answers to listing addresses, each asked through a client of `connector`, whatever its
// status: an error page fails as a listing.
FetchListing fetch_listing(http::Connector& connector);

// Appends every file below the directory page `address` to `files`, depth first in listing
// order, asking `fetch` for each listing. On a stop `files` holds whatever was appended so far.
boost::asio::awaitable<Result<void>> get_index(std::string address, FileList& files, FetchListing fetch,
                                               WalkLimits limits = {});

}  // namespace quillmoor::download
