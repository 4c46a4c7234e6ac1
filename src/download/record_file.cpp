#include "download/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/descriptor.h"
#include "os/file_lock.h"

namespace quillmoor::download {
namespace {

using Why = RecordFileError::Why;

// The bytes that end the last whole paragraph, or a text without one.
constexpr std::size_t sum_size = paragraph_end_size;
constexpr std::string_view first_line = record_file_first_line;

RecordFileError failed(Why why, boost::system::error_code error = {}) { return {why, error}; }

// `length` bytes of the file open as `fd` from `offset`, or fewer where it ends sooner.
boost::system::result<std::string> read_part(int fd, std::uint64_t offset, std::size_t length) {
  std::string text(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, text.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os::last_error();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The save directory opened for its lock, held once this returns.
RecordFileResult<int> take_lock(const os::Directory& dir, std::chrono::milliseconds wait) {
  auto opened = dir.open_beneath("", O_RDONLY | O_DIRECTORY);
  if (!opened) return failed(Why::cannot_write, opened.error().error);
  if (!os::lock_within(*opened, wait)) {
    ::close(*opened);
    return failed(Why::held);
  }
  return *opened;
}

}  // namespace

boost::system::result<void> RecordFileCalls::write_whole(int fd, std::string_view bytes) {
  return os::write_all(fd, bytes);
}

void RecordEdit::put(const std::string& key, const RecordEntry& entry) {
  const auto at = entries().find(key);
  if (at != entries().end()) {
    if (at->second == entry) return;
    if (at->second.identity == entry.identity) replaces_ = true;
  }
  append_paragraph(paragraphs_, key, &entry);
  changes_.emplace_back(key, entry);
  table_.apply(key, entry);
}

void RecordEdit::drop(const std::string& key) {
  if (!entries().contains(key)) return;
  replaces_ = true;
  append_paragraph(paragraphs_, key, nullptr);
  changes_.emplace_back(key, std::nullopt);
  table_.apply(key, std::nullopt);
}

RecordFile::RecordFile(const os::Directory& dir, std::string shown, std::chrono::milliseconds lock_wait,
                       RecordFileCalls calls)
    : dir_(dir), shown_(std::move(shown)), lock_wait_(lock_wait), calls_(std::move(calls)) {}

RecordFile::Stamp RecordFile::stamp_of(const struct stat& status) {
  return {identity_of(status), static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
          nanoseconds(status.st_ctim)};
}

void RecordFile::forget_read() {
  read_.reset();
  table_.reset();
}

RecordFileResult<void> RecordFile::load() {
  // The name's own status: one call while the file is the one read last, which is what every
  // lookup of a run meets unless another run has written to it.
  struct stat status;
  if (::fstatat(dir_.fd(), record_file_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failed(Why::unreadable, os::last_error());
    forget_read();
    return {};
  }
  if (!S_ISREG(status.st_mode)) return failed(Why::not_regular);
  if (read_ && read_->stamp == stamp_of(status)) return {};

  auto opened = os::open_regular_file(dir_, record_file_name, O_RDONLY);
  if (!opened) return failed(Why::unreadable, opened.error().error);
  os::Descriptor file{*opened};
  if (::fstat(file.get(), &status) != 0) return failed(Why::unreadable, os::last_error());
  return read_from(file.get(), status);
}

RecordFileResult<void> RecordFile::read_from(int fd, const struct stat& status) {
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // Another user may share the directory: never more than the bound is read.
  if (size > record_file_limit) {
    forget_read();
    return failed(Why::too_large);
  }
  const Stamp stamp = stamp_of(status);
  // The same file, grown by appends: only what follows the paragraphs read is read, from the end
  // of the last one, which must be as it was. Another file at the name, even one that the kernel
  // gave the same inode number, is read whole.
  if (read_ && !read_->first_form && read_->stamp.identity == stamp.identity && size >= read_->whole) {
    const std::uint64_t from = read_->whole - read_->last.size();
    auto text = read_part(fd, from, static_cast<std::size_t>(size - from));
    if (!text) {
      forget_read();
      return failed(Why::unreadable, text.error());
    }
    if (std::string_view(*text).starts_with(read_->last)) {
      const std::string_view added = std::string_view(*text).substr(read_->last.size());
      auto whole = apply_paragraphs(added, *table_);
      if (!whole) {
        forget_read();
        return failed(Why::damaged);
      }
      if (*whole > 0) read_->last = std::string(added.substr(*whole - sum_size, sum_size));
      read_->whole += *whole;
      read_->stamp = stamp;
      return {};
    }
  }
  forget_read();
  auto text = read_part(fd, 0, static_cast<std::size_t>(size));
  if (!text) return failed(Why::unreadable, text.error());
  auto parsed = read_whole_record_text(*text);
  if (!parsed) return failed(Why::damaged);
  const std::size_t last = parsed->whole > first_line.size() && !parsed->first_form ? sum_size : first_line.size();
  read_ = Read{stamp, parsed->whole, text->substr(parsed->whole - last, last), parsed->first_form};
  table_ = std::move(parsed->table);
  return {};
}

RecordFileResult<const RecordEntries*> RecordFile::entries() {
  auto loaded = load();
  if (!loaded && loaded.error().why == Why::damaged) {
    // Read while another run was cutting off a torn paragraph and appending in its place, a whole
    // file can seem damaged: only a read under the lock, which no writer holds then, says so.
    auto locked = take_lock(dir_, lock_wait_);
    if (!locked) return locked.error();
    os::Descriptor lock{*locked};
    loaded = load();
  }
  if (!loaded) return loaded.error();
  return table_ ? &table_->entries() : nullptr;
}

std::vector<std::string> RecordFile::paths_of(const FileIdentity& identity) const {
  return table_ ? table_->paths_of(identity) : std::vector<std::string>{};
}

void RecordFile::sweep(RecordEdit& edit) const {
  // An entry speaks only for the file it was written for. One whose path holds no file any more
  // goes; so does one whose path holds an empty file of another identity, since no bytes are there
  // to speak for. One whose file has another identity but bytes stays: on vfat and exFAT an inode
  // number lasts only while the kernel holds the inode, so the file may be the same one, and its
  // revision is then unknown, never none, until this program writes the file again.
  std::vector<std::string> gone;
  for (const auto& [key, entry] : edit.entries()) {
    auto status = dir_.status(key);
    if (!status || !S_ISREG(status->st_mode) || (identity_of(*status) != entry.identity && status->st_size == 0))
      gone.push_back(key);
  }
  for (const std::string& key : gone) edit.drop(key);
}

RecordFileResult<void> RecordFile::update(const std::function<void(RecordEdit&)>& change) {
  // The lock is the save directory's own, not the record file's: a rewrite puts another file at
  // the name, and a lock on the one replaced would bind nobody.
  auto locked = take_lock(dir_, lock_wait_);
  if (!locked) return locked.error();
  os::Descriptor lock{*locked};

  struct stat status;
  os::Descriptor file;
  bool appendable = false;
  if (::fstatat(dir_.fd(), record_file_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(status.st_mode)) return failed(Why::not_regular);
    auto opened = os::open_regular_file(dir_, record_file_name, O_RDWR | O_APPEND);
    appendable = opened.has_value();
    // One this user may not write (another user's, in a shared directory) is still replaced
    // whole, as a directory it may write allows.
    if (!opened) opened = os::open_regular_file(dir_, record_file_name, O_RDONLY);
    if (!opened) return failed(Why::unreadable, opened.error().error);
    file.reset(*opened);
    if (::fstat(file.get(), &status) != 0) return failed(Why::unreadable, os::last_error());
    if (auto read = read_from(file.get(), status); !read) return read.error();
  } else if (errno == ENOENT) {
    forget_read();
    table_.emplace();
  } else {
    return failed(Why::unreadable, os::last_error());
  }

  RecordEdit edit(*table_);
  if (!swept_) sweep(edit);
  change(edit);
  swept_ = true;
  if (edit.changes_.empty()) return {};

  const std::uint64_t grown = read_ ? read_->whole + edit.paragraphs_.size() : 0;
  const bool rewritten = !appendable || read_->first_form ||
                         grown > record_file_growth * table_->live() + record_file_slack || grown > record_file_limit;
  auto written = rewritten ? rewrite(file.get(), lock.get(), edit) : append(file.get(), lock.get(), edit);
  // What is in memory may hold what the file does not: read again next time.
  if (!written) forget_read();
  return written;
}

RecordFileResult<void> RecordFile::flush(int fd, int directory) {
  // Only an update that changed or dropped what an entry said of a file comes here: lost in a
  // crash after that file's new bytes were written, it would leave the older entry speaking for
  // them. A new entry needs no flush, which spares a USB disk the wait of one for every file: lost,
  // it leaves its file without a record, as one another program wrote, or with an entry of its
  // path for another identity, which leaves its revision unknown. The directory too: a rewrite by
  // another run may have put this file at the name without flushing the directory.
  if (calls_.sync(fd) != 0 || calls_.sync(directory) != 0) return failed(Why::cannot_write, os::last_error());
  return {};
}

RecordFileResult<void> RecordFile::append(int fd, int directory, const RecordEdit& edit) {
  const std::uint64_t whole = read_->whole;
  auto written = [&]() -> RecordFileResult<void> {
    // Under the lock, a last paragraph that is not whole is what a crash left of an append: it is
    // cut off, so that nothing whole ever follows it.
    if (read_->stamp.size != whole && ::ftruncate(fd, static_cast<off_t>(whole)) != 0)
      return failed(Why::cannot_write, os::last_error());
    if (auto wrote = calls_.write(fd, edit.paragraphs_); !wrote) return failed(Why::cannot_write, wrote.error());
    if (edit.replaces_) return flush(fd, directory);
    return {};
  }();
  if (!written) {
    // What part of it is there goes again, so that the file says what it said before.
    (void)::ftruncate(fd, static_cast<off_t>(whole));
    return written;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) return failed(Why::unreadable, os::last_error());
  read_->stamp = stamp_of(status);
  read_->whole = whole + edit.paragraphs_.size();
  read_->last = edit.paragraphs_.substr(edit.paragraphs_.size() - sum_size);
  return {};
}

RecordFileResult<void> RecordFile::rewrite(int fd, int directory, const RecordEdit& edit) {
  RecordTable table;
  if (fd >= 0) {
    // From the file as it is now, read whole again: one damaged since it was read in part is never
    // replaced unnoticed. Rare enough for the cost: once the file has doubled.
    struct stat status;
    if (::fstat(fd, &status) != 0) return failed(Why::unreadable, os::last_error());
    if (static_cast<std::uint64_t>(status.st_size) > record_file_limit) return failed(Why::too_large);
    auto text = read_part(fd, 0, static_cast<std::size_t>(status.st_size));
    if (!text) return failed(Why::unreadable, text.error());
    auto parsed = read_whole_record_text(*text);
    if (!parsed) return failed(Why::damaged);
    table = std::move(parsed->table);
    for (const auto& [key, entry] : edit.changes_) table.apply(key, entry);
  } else {
    table = *table_;
  }
  const std::string text = record_file_text(table.entries());
  if (text.size() > record_file_limit) return failed(Why::too_large);

  auto temporary = TemporaryFile::create(dir_, record_file_name, shown_);
  if (!temporary) return failed(Why::cannot_write, temporary.error());
  if (auto wrote = calls_.write(temporary->fd(), text); !wrote) return failed(Why::cannot_write, wrote.error());
  // Flushed before the rename, so that the name never reaches a file whose bytes a crash lost.
  if (auto committed = temporary->commit(calls_.sync); !committed)
    return failed(Why::cannot_write, committed.error());
  if (edit.replaces_ && calls_.sync(directory) != 0) return failed(Why::cannot_write, os::last_error());

  // Still under the lock: what is at the name now is what was just written.
  struct stat status;
  if (::fstatat(dir_.fd(), record_file_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return failed(Why::unreadable, os::last_error());
  const std::size_t last = table.entries().empty() ? first_line.size() : sum_size;
  read_ = Read{stamp_of(status), text.size(), text.substr(text.size() - last), false};
  table_ = std::move(table);
  return {};
}

}  // namespace quillmoor::download
