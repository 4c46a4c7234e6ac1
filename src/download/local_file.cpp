#include "download/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "download/revision_record.h"
#include "os/descriptor.h"
#include "os/file_lock.h"

namespace quillmoor::download {
namespace {

// Success, or the error the failed call left in errno.
boost::system::result<void> checked(bool done) {
  if (done) return {};
  return os::last_error();
}

}  // namespace

boost::system::result<LocalFile, os::PathError> LocalFile::open(const os::Directory& dir, std::string_view relative,
                                                                OpenMode mode) {
  int flags = (mode.read_back ? O_RDWR : O_WRONLY) | (mode.create ? O_CREAT : 0) | (mode.append ? O_APPEND : 0);
  auto fd = os::open_regular_file(dir, relative, flags);
  if (!fd) return fd.error();
  // Without the spare (no descriptor left) a failed close cannot be answered: the file is still
  // written, as it always was.
  return LocalFile(*fd, ::fcntl(*fd, F_DUPFD_CLOEXEC, 0));
}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      spare_(std::exchange(other.spare_, -1)),
      no_record_file_(std::exchange(other.no_record_file_, false)) {}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
  if (spare_ >= 0) ::close(spare_);
}

bool LocalFile::lock() { return os::lock_for_writing(fd_); }

std::optional<struct stat> LocalFile::status() {
  struct stat status;
  if (::fstat(fd_, &status) != 0) return std::nullopt;
  return status;
}

Record LocalFile::record(Records& records, std::string_view relative) {
  return records.read_locked(fd_, relative, no_record_file_);
}

boost::system::result<void, Unrecorded> LocalFile::keep_record(Records& records, std::string_view relative,
                                                               const Revision& revision) {
  // Only the first keep after the read: what the read found may be old by a later one.
  return records.keep(fd_, relative, revision, std::exchange(no_record_file_, false));
}

boost::system::result<void> LocalFile::seek(std::uint64_t position) {
  return checked(::lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0);
}

boost::system::result<void> LocalFile::write_all(std::span<const std::byte> data) { return os::write_all(fd_, data); }

bool LocalFile::holds(std::uint64_t position, std::span<const std::byte> data) {
  std::byte buffer[16384];
  while (!data.empty()) {
    std::size_t want = std::min(data.size(), sizeof buffer);
    ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(buffer, data.data(), static_cast<std::size_t>(n)) != 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
    position += static_cast<std::uint64_t>(n);
  }
  return true;
}

boost::system::result<void> LocalFile::sync() { return checked(::fdatasync(fd_) == 0); }

boost::system::result<void> LocalFile::truncate(std::uint64_t length) {
  return checked(::ftruncate(fd_, static_cast<off_t>(length)) == 0);
}

boost::system::result<void> LocalFile::close(std::uint64_t sound) {
  const int fd = std::exchange(fd_, -1);
  const int spare = std::exchange(spare_, -1);
  auto closed = checked(::close(fd) == 0);
  if (spare < 0) return closed;
  if (!closed) (void)::ftruncate(spare, static_cast<off_t>(sound));
  ::close(spare);
  return closed;
}

boost::system::result<LocalFile, OpenRefusal> open_for_body(const os::Directory& dir, std::string_view relative,
                                                            const Local& found, const Placement& placement,
                                                            const Revision& revision, Records& records) {
  using Reason = OpenRefusal::Reason;
  // Never truncated on open; created only when nothing is there to continue.
  auto opened = LocalFile::open(dir, relative, {.create = found.length == 0,
                                                .append = placement.append,
                                                .read_back = placement.repeat > 0});
  if (!opened) {
    const os::PathError& failed = opened.error();
    if (failed.link) return OpenRefusal{Reason::link, failed.error, 0, *failed.link};
    // A directory or a FIFO without a reader is refused by the open itself (EISDIR, ENXIO).
    auto status = dir.status(relative);
    const bool other_kind = failed.error == boost::system::errc::make_error_code(os::not_regular_file) ||
                            (status && !S_ISREG(status->st_mode));
    return OpenRefusal{other_kind ? Reason::not_regular : Reason::cannot_open, failed.error};
  }
  LocalFile file = std::move(*opened);
  if (!file.lock()) return OpenRefusal{Reason::held};
  auto status = file.status();
  if (!status) return OpenRefusal{Reason::cannot_open, os::last_error()};
  const auto length = static_cast<std::uint64_t>(status->st_size);
  if (length != found.length || file.record(records, relative) != found.record) {
    // One of the program's own files, never empty, met where the decision found no file: a name
    // that a file system folds to theirs, or a link planted since. Never written over.
    if (auto own = records.own_file(*status)) return OpenRefusal{.reason = Reason::own_file, .own = *own};
    return OpenRefusal{Reason::changed, {}, length};
  }
  if (placement.start_over) {
    if (auto emptied = file.truncate(0); !emptied) return OpenRefusal{Reason::cannot_empty, emptied.error()};
    // The new record is on disk before the first byte of its body; the old bytes must be gone
    // before it, or after a power cut it would speak for them (a file system without a journal
    // keeps the two in no order). Rare: only bytes of another revision are emptied.
    if (length > 0) {
      if (auto synced = file.sync(); !synced) return OpenRefusal{Reason::cannot_empty, synced.error()};
    }
  }
  if (auto kept = file.keep_record(records, relative, revision); !kept)
    return OpenRefusal{.reason = Reason::unrecorded, .unrecorded = kept.error()};
  // Appended bytes go to the end whatever the position; a whole answer that repeats bytes on disk
  // writes behind them.
  const std::uint64_t write_from = std::max(placement.first, placement.repeat);
  if (!placement.append && write_from != 0) {
    if (auto placed = file.seek(write_from); !placed) return OpenRefusal{Reason::cannot_open, placed.error()};
  }
  return file;
}

}  // namespace quillmoor::download
