#pragma once
// The download run: one repository from its file list to the last file.
#include <boost/asio/awaitable.hpp>

#include <string>

namespace quillmoor::download {

// Checks the model address, obtains the file list and transfers every file in order, printing
// one outcome line per file. Fatal stops end the process; single-file failures do not.
boost::asio::awaitable<void> download_from_index(std::string address, std::string save_dir);

}  // namespace quillmoor::download
