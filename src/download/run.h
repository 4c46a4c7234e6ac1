#pragma once
// The download run: one repository from its file list to the last file.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "download/stop.h"

namespace quillmoor::download {

// Checks the model address, obtains the file list and transfers every file in order, printing
// one outcome line per file. Single-file failures do not end it; a stop is handed back at once.
boost::asio::awaitable<Result<void>> download_from_index(std::string address, std::string save_dir);

}  // namespace quillmoor::download
