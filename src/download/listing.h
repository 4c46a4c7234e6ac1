#pragma once
// Listing records, the hub's listing document and the cache document.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::download {

// One entry of a directory listing.
struct DlFile {
  std::string name;
  std::string path;
  std::string type;  // exactly "dir" marks a directory
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  friend bool operator==(const DlFile&, const DlFile&) = default;
};

// One listing document.
struct Index {
  std::vector<DlFile> files;
};

// The flat, ordered list of file records of a repository.
using FileList = std::vector<DlFile>;

// Why a document was rejected; line and column are 1-based, 0 for an I/O error of the source.
struct Fault {
  std::string description;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  // "description at line L column C" (or the description alone).
  std::string message() const;
};

using ListingResult = boost::system::result<Index, Fault>;
using CacheResult = boost::system::result<FileList, Fault>;

// Reads a listing document (decoded text) as the hub sends it.
ListingResult read_listing(std::string_view text);

// The hub's own words in an error document sent where a listing belongs: the string member
// `error`, else `message`, of a JSON object ({"error":"Repo not found"}); none for anything else.
std::optional<std::string> hub_error_text(std::string_view text);

// Reads a cache document held in memory.
CacheResult read_cache(std::string_view text);

// Reads a cache document from an open file descriptor through an 8192-byte buffer.
CacheResult read_cache_fd(int fd);

// The cache document's exact bytes for a file list.
std::string cache_document(const FileList& files);

}  // namespace quillmoor::download
