#pragma once
// Index retrieval: the hub's listings walked depth first into one flat file list.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "download/listing.h"

namespace quillmoor::download {

// Appends every file below the directory page `address` to `files`, depth first in listing
// order. Every failure is a fatal stop, so the caller never sees a partial list.
boost::asio::awaitable<void> get_index(std::string address, FileList& files);

}  // namespace quillmoor::download
