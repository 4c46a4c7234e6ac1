#include "download/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "download/temporary_file.h"
#include "os/descriptor.h"
#include "os/file_lock.h"

namespace quillmoor::download {
namespace {

constexpr std::string_view first_line = "quillmoor records 1\n";
constexpr std::string_view last_line = "end\n";

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next line of `text` without its line feed, taken off it; none when no line feed ends one.
std::optional<std::string_view> take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// One paragraph: "path=", "file=", the record's lines, an empty line.
bool read_entry(std::string_view& text, RecordEntries& entries) {
  auto path = take_line(text);
  auto file = take_line(text);
  if (!path || !file || !path->starts_with("path=") || !file->starts_with("file=")) return false;
  const std::string key(path->substr(5));
  const std::string_view identity = file->substr(5);
  const std::size_t colon = identity.find(':');
  if (key.empty() || colon == std::string_view::npos) return false;
  auto device = number(identity.substr(0, colon));
  auto inode = number(identity.substr(colon + 1));
  if (!device || !inode) return false;

  std::string lines;
  for (;;) {
    auto line = take_line(text);
    if (!line) return false;
    if (line->empty()) break;
    lines.append(*line).push_back('\n');
  }
  RecordEntry entry{{*device, *inode}};
  // No lines at all: an entry that tells nothing. Lines that are no record: a file not written whole.
  if (!lines.empty()) {
    entry.revision = read_record_text(lines);
    if (!entry.revision) return false;
  }
  return entries.emplace(key, std::move(entry)).second;
}

}  // namespace

FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::string record_key(std::string_view relative) {
  std::string key;
  while (!relative.empty()) {
    const std::size_t end = std::min(relative.find('/'), relative.size());
    if (const std::string_view part = relative.substr(0, end); !part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      key += part;
    }
    relative.remove_prefix(std::min(end + 1, relative.size()));
  }
  return key;
}

std::string record_file_text(const RecordEntries& entries) {
  std::string text(first_line);
  // Rewritten on every update: appended in place, without a string per line.
  text.reserve(entries.size() * 128);
  char digits[20];
  auto number = [&](std::uint64_t value) { text.append(digits, std::to_chars(digits, digits + 20, value).ptr); };
  for (const auto& [key, entry] : entries) {
    text.append("path=").append(key).append("\nfile=");
    number(entry.identity.device);
    text.append(":");
    number(entry.identity.inode);
    text.append("\n");
    if (entry.revision) append_record_text(text, *entry.revision);
    text.append("\n");
  }
  return text.append(last_line);
}

std::optional<RecordEntries> read_record_file_text(std::string_view text) {
  if (!text.starts_with(first_line)) return std::nullopt;
  text.remove_prefix(first_line.size());
  RecordEntries entries;
  while (text != last_line) {
    if (!read_entry(text, entries)) return std::nullopt;
  }
  return entries;
}

RecordFile::RecordFile(const os::Directory& dir, std::string shown, std::chrono::milliseconds lock_wait)
    : dir_(dir), shown_(std::move(shown)), lock_wait_(lock_wait) {}

RecordFile::Stamp RecordFile::stamp_of(const struct stat& status) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size), ns(status.st_mtim), ns(status.st_ctim)};
}

RecordFileResult<void> RecordFile::load() {
  // The name's own status: one call while the file is the one read last, which is what every
  // lookup of a run meets unless another run has replaced it.
  struct stat status;
  if (::fstatat(dir_.fd(), record_file_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return RecordFileError{RecordFileError::Why::unreadable, os::last_error()};
    stamp_.reset();
    entries_.reset();
    return {};
  }
  if (!S_ISREG(status.st_mode)) return RecordFileError{RecordFileError::Why::not_regular};
  if (stamp_ == stamp_of(status)) return {};

  auto opened = os::open_regular_file(dir_, record_file_name, O_RDONLY);
  if (!opened) return RecordFileError{RecordFileError::Why::unreadable, opened.error().error};
  Fd file{*opened};
  if (::fstat(file.fd, &status) != 0) return RecordFileError{RecordFileError::Why::unreadable, os::last_error()};
  // Another user may share the directory: never more than the bound is read.
  if (static_cast<std::uint64_t>(status.st_size) > record_file_limit)
    return RecordFileError{RecordFileError::Why::too_large};
  std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return RecordFileError{RecordFileError::Why::unreadable, os::last_error()};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Grown since its status was read: whatever it holds now is more than that said.
  if (got > record_file_limit) return RecordFileError{RecordFileError::Why::too_large};
  text.resize(got);
  auto entries = read_record_file_text(text);
  if (!entries) return RecordFileError{RecordFileError::Why::damaged};
  stamp_ = stamp_of(status);
  entries_ = std::move(*entries);
  return {};
}

RecordFileResult<const RecordEntries*> RecordFile::entries() {
  if (auto loaded = load(); !loaded) return loaded.error();
  return entries_ ? &*entries_ : nullptr;
}

bool RecordFile::sweep(RecordEntries& entries) const {
  // An entry speaks only for the file it was written for. One whose path holds no file any more
  // goes; so does one whose path holds an empty file of another identity, since no bytes are there
  // to speak for. One whose file has another identity but bytes stays: on vfat and exFAT an inode
  // number lasts only while the kernel holds the inode, so the file may be the same one, and its
  // revision is then unknown, never none, until this program writes the file again.
  return std::erase_if(entries, [&](const auto& item) {
           auto status = dir_.status(item.first);
           return !status || !S_ISREG(status->st_mode) ||
                  (identity_of(*status) != item.second.identity && status->st_size == 0);
         }) > 0;
}

RecordFileResult<void> RecordFile::update(const std::function<bool(RecordEntries&)>& change) {
  // The lock is the save directory's own, not the record file's: the file is replaced on every
  // update, and a lock on the one replaced would bind nobody.
  auto opened = dir_.open_beneath("", O_RDONLY | O_DIRECTORY);
  if (!opened) return RecordFileError{RecordFileError::Why::cannot_write, opened.error().error};
  Fd lock{*opened};
  if (!os::lock_within(lock.fd, lock_wait_)) return RecordFileError{RecordFileError::Why::held};

  if (auto loaded = load(); !loaded) return loaded.error();
  // Changed in place: from here until the new file is at the name, the copy matches no file.
  if (!entries_) entries_.emplace();
  bool changed = !swept_ && sweep(*entries_);
  changed = change(*entries_) || changed;
  swept_ = true;
  if (!changed) return {};
  stamp_.reset();

  auto written = [&]() -> boost::system::result<void> {
    auto temporary = TemporaryFile::create(dir_, record_file_name, shown_);
    if (!temporary) return temporary.error();
    if (auto wrote = temporary->write(record_file_text(*entries_)); !wrote) return wrote.error();
    return temporary->commit();
  }();
  if (!written) {
    entries_.reset();
    return RecordFileError{RecordFileError::Why::cannot_write, written.error()};
  }
  // Still under the lock: what is at the name now is what was just written.
  struct stat status;
  if (::fstatat(dir_.fd(), record_file_name, &status, AT_SYMLINK_NOFOLLOW) == 0) stamp_ = stamp_of(status);
  return {};
}

}  // namespace quillmoor::download
