#pragma once
// The local copy of a remote file, open for writing while a transfer fills it, and the opening
// of any file the program reads or writes in place.
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "download/placement.h"

namespace quillmoor::download {

// The error of opening something that is not a regular file.
inline constexpr boost::system::errc::errc_t not_regular_file = boost::system::errc::not_supported;

// Opens `path` with `flags` (close-on-exec, never a controlling terminal) without waiting, and
// keeps it only when it is a regular file: a FIFO at the path would hold the run for ever, a
// device would swallow the bytes. Other errors are the system's.
boost::system::result<int> open_regular_file(const std::string& path, int flags);

struct OpenMode {
  bool create = false;     // create the file when it is missing
  bool append = false;     // every write goes to the end
  bool read_back = false;  // its bytes are read as well, to compare them
};

class LocalFile {
 public:
  // Opens `path` as open_regular_file does, never truncating it.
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
