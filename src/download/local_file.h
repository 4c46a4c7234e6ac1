#pragma once
// The local copy of a remote file, open for writing while a transfer fills it.
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillmoor::download {

struct OpenMode {
  bool create = false;     // create the file when it is missing
  bool append = false;     // every write goes to the end
  bool read_back = false;  // its bytes are read as well, to compare them
};

class LocalFile {
 public:
  // Opens `path` without ever truncating it; the error is the system's.
  static boost::system::result<LocalFile> open(const std::string& path, OpenMode mode);

  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&&) = delete;
  LocalFile(const LocalFile&) = delete;
  ~LocalFile();

  bool seek(std::uint64_t position);
  // The whole piece, however the kernel splits the write.
  bool write_all(std::span<const std::byte> data);
  // Whether the file holds exactly `data` at `position`.
  bool holds(std::uint64_t position, std::span<const std::byte> data);
  bool truncate(std::uint64_t length);
  // Closes now, reporting a failure the kernel saves for the close (a deferred write error).
  bool close();

 private:
  explicit LocalFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quillmoor::download
