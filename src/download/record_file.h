#pragma once
// The record file: the revisions of a save directory's files whose own extended attribute is
// refused (vfat, exFAT, NFSv3, ramfs), kept in one text file beside the index cache. It is read
// with a bound and replaced whole, under a lock that every run into the directory takes, so that a
// crash never leaves it torn and two runs never lose each other's entries.
#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "download/revision_record.h"
#include "os/directory.h"

namespace quillmoor::download {

// Its name in the save directory: NAME-KIND.cache as the cache file's, but never matched by
// "*-index.cache", which users delete to fetch the listings again.
inline constexpr const char* record_file_name = "quillmoor-records.cache";

// The largest record file read: far more entries than any repository has files.
inline constexpr std::size_t record_file_limit = std::size_t{64} << 20;

// Which file an entry speaks for: the device and inode it had when it was recorded, since the
// revision belongs to the bytes of that file, as an attribute lives with its inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& status);

// One file's entry: the file it was written for and the revision of its bytes; none for an entry
// that tells nothing, which leaves the revision unknown.
struct RecordEntry {
  FileIdentity identity;
  std::optional<Revision> revision{};
  friend bool operator==(const RecordEntry&, const RecordEntry&) = default;
};

// The entries, by the file's path beneath the save directory in the form record_key() gives.
using RecordEntries = std::map<std::string, RecordEntry>;

// A relative path as entries are keyed: its components joined by one "/", empty ones and "."
// left out, so that two spellings of one path find one entry.
std::string record_key(std::string_view relative);

// The file's text: a first line "quillmoor records 1"; for each entry a paragraph of "path=P",
// "file=DEVICE:INODE" and the lines of record_text(), ended by an empty line; and a last line
// "end", whose absence shows a file cut short.
std::string record_file_text(const RecordEntries& entries);

// The entries of such a text; none for anything else.
std::optional<RecordEntries> read_record_file_text(std::string_view text);

// Why the record file could not be read or replaced.
struct RecordFileError {
  enum class Why {
    unreadable,    // it could not be opened or read: `error`
    not_regular,   // something else than a regular file (a link, a directory) is at its name
    too_large,     // larger than record_file_limit
    damaged,       // not a text this program wrote whole
    held,          // another run held its lock for longer than the wait
    cannot_write,  // it could not be replaced: `error`
  };
  Why why = Why::unreadable;
  boost::system::error_code error{};
  friend bool operator==(const RecordFileError&, const RecordFileError&) = default;
};

template <class T>
using RecordFileResult = boost::system::result<T, RecordFileError>;

// The record file of one save directory, as one run reads and replaces it.
class RecordFile {
 public:
  // The file in `dir`, shown to the user as `shown`; a lock held by another run is waited for
  // `lock_wait` at most. `dir` outlives it.
  RecordFile(const os::Directory& dir, std::string shown, std::chrono::milliseconds lock_wait);

  // Its path as the user is told it.
  const std::string& path() const { return shown_; }

  // The entries it holds now; none when there is no record file. Read again only when the file at
  // its name is another than the one read last.
  RecordFileResult<const RecordEntries*> entries();

  // Applies `change` to the entries and puts the result in place of the file, under the lock: a
  // new file under a temporary name, flushed and renamed into place. `change` says whether it
  // changed anything; nothing is written when nothing did. The first update of a run also drops
  // the entries of files that are no longer there, and of files that are empty now under another
  // identity.
  RecordFileResult<void> update(const std::function<bool(RecordEntries&)>& change);

 private:
  // What tells one file at the name from another.
  struct Stamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static Stamp stamp_of(const struct stat& status);
  RecordFileResult<void> load();
  bool sweep(RecordEntries& entries) const;

  const os::Directory& dir_;
  std::string shown_;
  std::chrono::milliseconds lock_wait_;
  // What was read or written last, for as long as the same file is at the name.
  std::optional<Stamp> stamp_;
  std::optional<RecordEntries> entries_;
  bool swept_ = false;
};

}  // namespace quillmoor::download
