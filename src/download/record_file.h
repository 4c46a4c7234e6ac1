#pragma once
// The record file: the revisions of a save directory's files whose own extended attribute is
// refused (vfat, exFAT, NFSv3, ramfs), kept in one text file beside the index cache. Each update
// is appended to it as paragraphs that prove themselves whole, under a lock that every run into
// the directory takes, so that an update costs the size of its entries however many the file
// holds; the file is rewritten whole (under a temporary name, renamed into place) only once it has
// grown well past its live entries. A crash never leaves it read torn, and two runs never lose or
// mix each other's entries.
#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/record_paragraphs.h"
#include "download/temporary_file.h"
#include "os/directory.h"

namespace quillmoor::download {

// Its name in the save directory: NAME-KIND.cache as the cache file's, but never matched by
// "*-index.cache", which users delete to fetch the listings again.
inline constexpr const char* record_file_name = "quillmoor-records.cache";

// The largest record file read or written: far more entries than any repository has files.
inline constexpr std::size_t record_file_limit = std::size_t{64} << 20;

// The file is rewritten whole once it is larger than this many times the text of its live
// entries, and this much besides: updates then cost a bounded multiple of their own size.
inline constexpr std::size_t record_file_growth = 2;
inline constexpr std::size_t record_file_slack = std::size_t{64} << 10;

// Why the record file could not be read or written.
struct RecordFileError {
  enum class Why {
    unreadable,    // it could not be opened or read: `error`
    not_regular,   // something else than a regular file (a link, a directory) is at its name
    too_large,     // larger than record_file_limit, or would be
    damaged,       // not a text this program wrote
    held,          // another run held its lock for longer than the wait
    cannot_write,  // it could not be written or flushed: `error`
  };
  Why why = Why::unreadable;
  boost::system::error_code error{};
  friend bool operator==(const RecordFileError&, const RecordFileError&) = default;
};

template <class T>
using RecordFileResult = boost::system::result<T, RecordFileError>;

// The calls through which the record file reaches the disk.
struct RecordFileCalls {
  // Writes all of `bytes` to the file open as `fd`.
  std::function<boost::system::result<void>(int fd, std::string_view bytes)> write = write_whole;
  // Flushes the file or directory open as `fd` to disk.
  Sync sync = ::fsync;

  static boost::system::result<void> write_whole(int fd, std::string_view bytes);
};

// The changes of one update, made on the entries as they are then.
class RecordEdit {
 public:
  const RecordEntries& entries() const { return table_.entries(); }
  std::vector<std::string> paths_of(const FileIdentity& identity) const { return table_.paths_of(identity); }
  // `key`'s entry becomes `entry`; nothing changes when it is that already.
  void put(const std::string& key, const RecordEntry& entry);
  // `key`'s entry goes; nothing changes when there is none.
  void drop(const std::string& key);

 private:
  friend class RecordFile;
  explicit RecordEdit(RecordTable& table) : table_(table) {}

  RecordTable& table_;
  // Each change in order, the entry none for a drop, and the paragraphs that append them.
  std::vector<std::pair<std::string, std::optional<RecordEntry>>> changes_;
  std::string paragraphs_;
  // Whether an entry changed or went: what the file said of a file before may not speak for it.
  bool replaces_ = false;
};

// The record file of one save directory, as one run reads and updates it.
class RecordFile {
 public:
  // The file in `dir`, shown to the user as `shown`; a lock held by another run is waited for
  // `lock_wait` at most. `dir` outlives it.
  RecordFile(const os::Directory& dir, std::string shown, std::chrono::milliseconds lock_wait,
             RecordFileCalls calls = {});

  // Its path as the user is told it.
  const std::string& path() const { return shown_; }

  // The entries it holds now; none when there is no record file. Only what was appended since it
  // was read last is read, unless another file is at its name.
  RecordFileResult<const RecordEntries*> entries();
  // The paths of those entries that speak for the file of `identity`.
  std::vector<std::string> paths_of(const FileIdentity& identity) const;

  // Makes `change` on the entries, under the lock, and appends the paragraphs of what it changed;
  // nothing is written when it changes nothing. An update that changes what an entry says of its
  // file, or drops one, is flushed to disk before this returns, since the caller writes that
  // file's new bytes next; one that adds entries, or gives a path to another file, is not. The
  // first update of a run also drops the entries of files that are no longer there, and of files
  // that are empty now under another identity.
  RecordFileResult<void> update(const std::function<void(RecordEdit&)>& change);

 private:
  // What tells one file at the name from another, or from itself before an append.
  struct Stamp {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  // The file read last, as long as it is the one at the name.
  struct Read {
    Stamp stamp;
    std::uint64_t whole = 0;  // the bytes that hold its first line and whole paragraphs
    std::string last;         // the last bytes of those: the sum line that ends them, or the first line
    bool first_form = false;  // written by an earlier version: rewritten on the first update
  };
  static Stamp stamp_of(const struct stat& status);
  RecordFileResult<void> load();
  RecordFileResult<void> read_from(int fd, const struct stat& status);
  void forget_read();
  void sweep(RecordEdit& edit) const;
  RecordFileResult<void> append(int fd, int directory, const RecordEdit& edit);
  RecordFileResult<void> rewrite(int fd, int directory, const RecordEdit& edit);
  RecordFileResult<void> flush(int fd, int directory);

  const os::Directory& dir_;
  std::string shown_;
  std::chrono::milliseconds lock_wait_;
  RecordFileCalls calls_;
  std::optional<Read> read_;
  std::optional<RecordTable> table_;  // none while there is no file
  bool swept_ = false;
};

}  // namespace quillmoor::download
