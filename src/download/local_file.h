#pragma once
// The local copy of a remote file, open for writing while a transfer fills it.
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "download/placement.h"

namespace quillmoor::download {

struct OpenMode {
  bool create = false;     // create the file when it is missing
  bool append = false;     // every write goes to the end
  bool read_back = false;  // its bytes are read as well, to compare them
};

class LocalFile {
 public:
  // Opens `path` without ever truncating it and without waiting; anything but a regular file (a
  // FIFO, a device) is refused. The error is the system's.
  static boost::system::result<LocalFile> open(const std::string& path, OpenMode mode);

  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&&) = delete;
  LocalFile(const LocalFile&) = delete;
  ~LocalFile();

  // Takes the file for this process alone until it is closed; false when another process holds it.
  bool lock();
  // The file's length now; none when it cannot be read.
  std::optional<std::uint64_t> length();
  // The revision its bytes were recorded as, and a new record of it.
  std::optional<Validators> record();
  void keep_record(const Validators& validators);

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
