#pragma once
// The local copy of a remote file, open for writing while a transfer fills it.
#include <sys/stat.h>

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "download/placement.h"
#include "download/records.h"
#include "download/revision_record.h"
#include "os/directory.h"

namespace quillmoor::download {

struct OpenMode {
  bool create = false;     // create the file when it is missing
  bool append = false;     // every write goes to the end
  bool read_back = false;  // its bytes are read as well, to compare them
};

class LocalFile {
 public:
  // Opens `relative` beneath `dir` as os::open_regular_file does, never truncating it.
  static boost::system::result<LocalFile, os::PathError> open(const os::Directory& dir, std::string_view relative,
                                                              OpenMode mode);

  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&&) = delete;
  LocalFile(const LocalFile&) = delete;
  ~LocalFile();

  // Takes the file for this process alone until it is closed; false when another process holds it.
  bool lock();
  // The file's status now; none when it cannot be read.
  std::optional<struct stat> status();
  // The revision its bytes were recorded as, and a new record of it, for the file at `relative`;
  // asked only under the lock, so that the keep after it may rely on what the read found.
  Record record(Records& records, std::string_view relative);
  boost::system::result<void, Unrecorded> keep_record(Records& records, std::string_view relative,
                                                      const Revision& revision);

  // Each of these gives the system's error when it fails.
  boost::system::result<void> seek(std::uint64_t position);
  // The whole piece, however the kernel splits the write.
  boost::system::result<void> write_all(std::span<const std::byte> data);
  boost::system::result<void> truncate(std::uint64_t length);
  // Its bytes and length on disk, as a power cut would find them.
  boost::system::result<void> sync();
  // Closes now, reporting a failure the kernel saves for the close: a write error deferred to it,
  // as NFS gives for a full quota. Such a failure puts every byte written since the open in doubt
  // (the next run would take the file's length for bytes it holds), so the file is then cut back to
  // its first `sound` bytes, through a second descriptor of the file kept open for this alone.
  boost::system::result<void> close(std::uint64_t sound);

  // Whether the file holds exactly `data` at `position`; false too when its bytes cannot be read,
  // since the answer then cannot be shown to repeat them.
  bool holds(std::uint64_t position, std::span<const std::byte> data);

 private:
  LocalFile(int fd, int spare) : fd_(fd), spare_(spare) {}
  int fd_;
  int spare_;  // the same open file (and so its lock), for cutting it back after a failed close
  bool no_record_file_ = false;  // the record read under the lock found no record file
};

// Why a local file was not opened for a body (the user is told "打开文件失败" for each), with what
// a report of the cause needs.
struct OpenRefusal {
  enum class Reason {
    not_regular,   // a directory, FIFO, device or other non-file at the path: `error` as opened
    cannot_open,   // the system refused to open or position it: `error`
    held,          // another run holds its lock
    changed,       // another length or record than the decision found: `length` is the new length
    cannot_empty,  // it starts over and could not be cut to nothing: `error`
    link,          // a symbolic link on its way is not followed: `link`
    own_file,      // it is one of the program's own files: `own`
    unrecorded,    // its revision cannot be recorded, and an older record would speak for it: `unrecorded`
  };
  Reason reason;
  boost::system::error_code error{};
  std::uint64_t length = 0;
  os::Link link{};
  OwnFile own = OwnFile::cache;
  Unrecorded unrecorded{};
  friend bool operator==(const OpenRefusal&, const OpenRefusal&) = default;
};

// Opens the file at `relative` beneath `dir` for the body placed by `placement`, the file the
// decision found as `found`. It must be a regular file and none of the program's own, no other run
// may be writing it, and it must still be as it was found: another process may have changed it
// since the probe. A file that starts over is emptied only now, under the lock; `revision` is
// recorded in `records` before the first byte, and the file is positioned where the body's first
// byte to write goes.
boost::system::result<LocalFile, OpenRefusal> open_for_body(const os::Directory& dir, std::string_view relative,
                                                            const Local& found, const Placement& placement,
                                                            const Revision& revision, Records& records);

}  // namespace quillmoor::download
