#include "download/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "download/local_path.h"
#include "os/descriptor.h"

namespace quillmoor::download {
namespace {

// The status of the file open as `fd`; none in the rare case the kernel cannot give it.
std::optional<struct stat> status_of(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

}  // namespace

Records::Records(const SaveDir& save, std::string cache_name, os::AttributeCalls attributes,
                 std::chrono::milliseconds lock_wait)
    : save_(save), cache_name_(std::move(cache_name)), attributes_(attributes), lock_wait_(lock_wait) {}

std::string Records::record_file_path() const { return path_beneath(save_.path(), record_file_name); }

RecordFile* Records::file() {
  if (!file_) {
    const os::Directory* dir = save_.directory();
    if (dir == nullptr) return nullptr;
    file_.emplace(*dir, record_file_path(), lock_wait_);
  }
  return &*file_;
}

std::optional<OwnFile> Records::own_file(const struct stat& status) const {
  const os::Directory* dir = save_.directory();
  if (dir == nullptr) return std::nullopt;
  // By identity, not by name: a file system that folds case, or drops a trailing dot, reaches
  // them by other names too.
  for (const auto& [name, own] : {std::pair{cache_name_.c_str(), OwnFile::cache},
                                  std::pair{record_file_name, OwnFile::records}}) {
    struct stat at;
    if (::fstatat(dir->fd(), name, &at, 0) == 0 && at.st_dev == status.st_dev && at.st_ino == status.st_ino)
      return own;
  }
  return std::nullopt;
}

Record Records::read(std::string_view relative) {
  const os::Directory* dir = save_.directory();
  if (dir == nullptr) return {};
  // The status first: a FIFO or a device is never opened, and has no record of a download.
  auto status = dir->status(relative);
  if (!status || !S_ISREG(status->st_mode)) return {};
  return read_regular(relative);
}

Record Records::read_regular(std::string_view relative) {
  const os::Directory* dir = save_.directory();
  if (dir == nullptr) return {};
  // Opened as a regular file only: whatever took its place since the status is not read.
  auto fd = os::open_regular_file(*dir, relative, O_RDONLY);
  if (!fd) return {os::attribute_absent(fd.error().error.value()) ? Record::Kind::none : Record::Kind::unreadable};
  Record record = read(*fd, relative);
  ::close(*fd);
  return record;
}

Record Records::read(int fd, std::string_view relative) {
  Record record = read_revision_record(fd, attributes_);
  if (record.kind != Record::Kind::none) return record;
  return look_up(fd, relative);
}

Record Records::read_locked(int fd, std::string_view relative, bool& no_record_file) {
  no_record_file = false;
  Record record = read_revision_record(fd, attributes_);
  if (record.kind != Record::Kind::none) return record;
  return look_up(fd, relative, &no_record_file);
}

Record Records::look_up(int fd, std::string_view relative, bool* no_record_file) {
  RecordFile* records = file();
  if (records == nullptr) return {};
  // Where attributes work there is no record file, and this is all it costs.
  auto entries = records->entries();
  if (entries && *entries == nullptr) {
    if (no_record_file != nullptr) *no_record_file = true;
    return {};
  }
  auto status = status_of(fd);
  if (!status) return {Record::Kind::unreadable};
  // No bytes, nothing to speak for: only the file's own entry counts, as an attribute would.
  const bool bytes = status->st_size > 0;
  if (!entries) return {bytes ? Record::Kind::unreadable : Record::Kind::none};
  const FileIdentity identity = identity_of(*status);
  const auto at = (*entries)->find(record_key(relative));
  if (at != (*entries)->end() && at->second.identity == identity) {
    if (!at->second.revision) return {Record::Kind::unreadable};
    return kept_record(*at->second.revision);
  }
  if (!bytes) return {};
  // An entry of its path for another file, or of this file under another path: the bytes may be
  // those it speaks for (the kernel renumbers inodes of vfat and exFAT; a file system that folds
  // case reaches one file by two names) or not. Their revision is unknown.
  if (at != (*entries)->end() || !records->paths_of(identity).empty()) return {Record::Kind::unreadable};
  return {};
}

bool Records::might_speak(const FileIdentity& identity, const Revision& revision) {
  RecordFile* records = file();
  if (records == nullptr) return false;
  auto entries = records->entries();
  // What it holds cannot be told: it may hold anything.
  if (!entries) return true;
  if (*entries == nullptr) return false;
  for (const std::string& path : records->paths_of(identity))
    if ((*entries)->at(path).revision != revision) return true;
  return false;
}

void Records::forget(int fd, std::string_view relative) {
  // Where there is no record file, which is wherever attributes work, this costs one status.
  RecordFile* records = file();
  if (records == nullptr) return;
  auto entries = records->entries();
  if (!entries || *entries == nullptr) return;
  auto status = status_of(fd);
  if (!status) return;
  const std::string key = record_key(relative);
  const FileIdentity identity = identity_of(*status);
  if (!(*entries)->contains(key) && records->paths_of(identity).empty()) return;
  // Not kept is no harm: the attribute is read first.
  (void)records->update([&](RecordEdit& edit) {
    edit.drop(key);
    for (const std::string& path : edit.paths_of(identity)) edit.drop(path);
  });
}

boost::system::result<void, Unrecorded> Records::keep(int fd, std::string_view relative, const Revision& revision,
                                                      bool no_record_file) {
  if (write_revision_attribute(fd, revision, attributes_)) {
    // The attribute speaks for the file from now on; an entry of the record file would be stale
    // the day the attribute is lost. Where there was no record file under the lock there is
    // nothing to drop: another run adds an entry for a file only while it holds that file's lock.
    if (!no_record_file) forget(fd, relative);
    return {};
  }
  // Refused: no older attribute may stay to speak for the new bytes.
  if (auto removed = remove_revision_attribute(fd, attributes_); !removed)
    return Unrecorded{.attribute_stays = true, .error = removed.error()};
  RecordFile* records = file();
  if (records == nullptr) return {};
  auto status = status_of(fd);
  if (!status) return Unrecorded{.file = {RecordFileError::Why::cannot_write, os::last_error()}};
  const std::string key = record_key(relative);
  const FileIdentity identity = identity_of(*status);
  const RecordEntry recorded{identity, revision};
  auto updated = records->update([&](RecordEdit& edit) {
    // Every name of the file speaks for its bytes alike, as its attribute would.
    for (const std::string& path : edit.paths_of(identity)) edit.put(path, recorded);
    edit.put(key, recorded);
  });
  if (updated) return {};
  // Unrecorded, the file is continued blindly next time, as one written by another program is;
  // with an older entry that would speak for these bytes, it is not written at all.
  if (might_speak(identity, revision)) return Unrecorded{.file = updated.error()};
  return {};
}

}  // namespace quillmoor::download
