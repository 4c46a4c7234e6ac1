#pragma once
// The file list kept between runs in the save directory.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "download/listing.h"

namespace quillmoor::download {

// "<md5 of the address text, lower-case hex>-index.cache".
std::string cache_name(std::string_view address);

// The cache file's path: the save directory joined with the cache name.
std::string cache_path(std::string_view save_dir, std::string_view address);

// The repository's file list: read from the cache file when it exists, else fetched from the
// hub and, when not empty, stored there. Every failure is a fatal stop.
boost::asio::awaitable<FileList> index_cache(std::string address, std::string save_dir);

}  // namespace quillmoor::download
