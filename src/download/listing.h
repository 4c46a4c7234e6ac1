#pragma once
// Listing records, the hub's listing document and the cache document.
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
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

// About what one record of a walk takes in memory: its place among its listing's records and in
// the file list (the listing's emptied place stays until that listing is done), and its texts.
std::size_t record_bytes(const DlFile& record);

// Why a document was rejected; line and column are 1-based, 0 for an I/O error of the source.
struct Fault {
  std::string description;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool over_bound = false;  // its records passed the bound the reader was given, whatever follows
  // "description at line L column C" (or the description alone).
  std::string message() const;
};

using ListingResult = boost::system::result<Index, Fault>;
using CacheResult = boost::system::result<FileList, Fault>;

// Reads a listing document (decoded text) as the hub sends it, stopping as soon as its records
// take more than `max_record_bytes` (by record_bytes) in all.
ListingResult read_listing(std::string_view text, std::size_t max_record_bytes = SIZE_MAX);

// The hub's own words in an error document sent where a listing belongs: the string member
// `error`, else `message`, of a JSON object ({"error":"Repo not found"}); none for anything else.
std::optional<std::string> hub_error_text(std::string_view text);

// Reads a cache document held in memory.
CacheResult read_cache(std::string_view text);

// Reads a cache document from an open file descriptor through an 8192-byte buffer, stopping as
// soon as its records take more than `max_record_bytes` (by record_bytes) in all.
CacheResult read_cache_fd(int fd, std::size_t max_record_bytes = SIZE_MAX);

// Takes one piece of a document being written; false when it cannot, which ends the writing.
using PutPiece = std::function<bool(std::string_view piece)>;

// Hands the cache document's exact bytes for a file list to `put`, a piece of about 64 KiB at a
// time, so that a long list is never held a second time as text; true when every piece was taken.
bool write_cache_document(const FileList& files, const PutPiece& put);

// The cache document's exact bytes for a file list, whole.
std::string cache_document(const FileList& files);

}  // namespace quillmoor::download
