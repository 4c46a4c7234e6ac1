#pragma once
// The download run: one repository from its file list to the last file.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "download/save_dir.h"
#include "download/stop.h"

namespace quillmoor::download {

// Checks the model address, obtains the file list and transfers every file in order, printing
// one outcome line per file. Single-file failures do not end it; a stop is handed back at once.
// With Confinement::run (the program's) the process confines itself to the save directory before
// the first request, for the rest of its life.
boost::asio::awaitable<Result<void>> download_from_index(std::string address, std::string save_dir,
                                                         SaveDir::Confinement confinement);

}  // namespace quillmoor::download
