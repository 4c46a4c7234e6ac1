#pragma once
// Where the record of each file's revision lives: in the file's own extended attribute, or, where
// its file system refuses one, in the save directory's record file. Made once by the run and
// handed to every transfer.
#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "download/record_file.h"
#include "download/revision_record.h"
#include "download/save_dir.h"
#include "os/attributes.h"

namespace quillmoor::download {

// One of the program's own files in the save directory, which no listed file may be written over.
enum class OwnFile { cache, records };

// Why a file's revision could not be recorded while an older record would speak for its new bytes,
// so that the body is not written.
struct Unrecorded {
  // The attribute was refused and could not be removed either: `error`, from the removal.
  bool attribute_stays = false;
  boost::system::error_code error{};
  // Otherwise the record file could not take the record, for this reason.
  RecordFileError file{};
  friend bool operator==(const Unrecorded&, const Unrecorded&) = default;
};

// How long a run waits for another run's hold on the record file.
inline constexpr std::chrono::milliseconds record_lock_wait{2000};

class Records {
 public:
  // The records of the files beneath `save`, whose directory may be opened later; `cache_name` is
  // this run's cache file there. Attributes go through `attributes`, and another run's hold on the
  // record file is waited for `lock_wait`. `save` outlives it.
  explicit Records(const SaveDir& save, std::string cache_name,
                   os::AttributeCalls attributes = os::system_attributes,
                   std::chrono::milliseconds lock_wait = record_lock_wait);

  // Which of the program's own files the file of `status` is; none for any other.
  std::optional<OwnFile> own_file(const struct stat& status) const;

  // The record of the file at `relative` (a regular file, opened only to read its attribute), or
  // of the file open as `fd` at `relative`. Kind::none only when neither the attribute nor an
  // entry of the record file speaks for it.
  Record read(std::string_view relative);
  Record read(int fd, std::string_view relative);
  // The same for `relative` where its status has just shown a regular file.
  Record read_regular(std::string_view relative);
  // The same for the file open as `fd`, whose lock the caller holds: `no_record_file` is set to
  // whether the record file was found absent (the keep that follows under the same lock need not
  // look again).
  Record read_locked(int fd, std::string_view relative, bool& no_record_file);

  // Records `revision` for the file open as `fd` at `relative`: as its attribute, with any entry
  // of the record file for it dropped; where the attribute is refused, as its entry in the record
  // file. Where neither can be written the file goes unrecorded, and that is an error only when an
  // older record, of either kind, would then speak for its new bytes.
  // `no_record_file`: read_locked found none, under the lock still held.
  boost::system::result<void, Unrecorded> keep(int fd, std::string_view relative, const Revision& revision,
                                               bool no_record_file = false);

  // The record file's path as the user is told it.
  std::string record_file_path() const;

 private:
  RecordFile* file();
  Record look_up(int fd, std::string_view relative, bool* no_record_file = nullptr);
  void forget(int fd, std::string_view relative);
  bool might_speak(const FileIdentity& identity, const Revision& revision);

  const SaveDir& save_;
  std::string cache_name_;
  os::AttributeCalls attributes_;
  std::chrono::milliseconds lock_wait_;
  std::optional<RecordFile> file_;
};

}  // namespace quillmoor::download
