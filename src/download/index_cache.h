#pragma once
// The file list kept between runs in the save directory.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "download/index.h"
#include "download/listing.h"
#include "download/save_dir.h"
#include "download/stop.h"

namespace quillmoor::download {

// "<md5 of the address text, lower-case hex>-index.cache".
std::string cache_name(std::string_view address);

// The cache file's path: the save directory joined with the cache name.
std::string cache_path(std::string_view save_dir, std::string_view address);

// The repository's file list: read from the cache file when it exists (through its path), else
// fetched from the hub through `fetch` and, when not empty, stored there: the save directory is
// made when missing and opened, and the cache file is written beneath it. A cache file is held to
// the walk's bound on records (`limits.record_bytes`), since no list a walk gives passes it. Every
// failure stops the run. `save` outlives the call.
boost::asio::awaitable<Result<FileList>> index_cache(std::string address, SaveDir& save, FetchListing fetch,
                                                     WalkLimits limits = {});

}  // namespace quillmoor::download
