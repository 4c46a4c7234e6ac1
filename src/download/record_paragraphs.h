#pragma once
// The record file's text: the entries it keeps, the paragraphs that say them, and the table a run
// holds them in (the file itself, its lock and its updates: record_file.h).
#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/revision_record.h"

namespace quillmoor::download {

// Which file an entry speaks for: the device and inode it had when it was recorded, since the
// revision belongs to the bytes of that file, as an attribute lives with its inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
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

// The file's text as it is rewritten whole: a first line "quillmoor records 2", then a paragraph
// per entry of "path=P", "file=DEVICE:INODE", the lines of record_text() and "sum=H", ended by an
// empty line. H is the first 16 hex digits of the SHA-256 of the paragraph's lines before it. An
// update appends such paragraphs, or "path=P", "dropped" and "sum=H" for an entry that goes; the
// last paragraph of a path is its entry.
std::string record_file_text(const RecordEntries& entries);

// The entries of such a text, or of the first form ("quillmoor records 1", paragraphs without a
// sum, each path once, and a last line "end"); none for anything else. A last paragraph that does
// not prove itself whole is the end of an append that a crash cut short, and tells nothing.
std::optional<RecordEntries> read_record_file_text(std::string_view text);

// The entries, with what is kept beside them so that neither an update nor a lookup need go
// through them all.
class RecordTable {
 public:
  RecordTable();
  explicit RecordTable(const RecordEntries& entries);

  const RecordEntries& entries() const { return entries_; }
  // The paths whose entries speak for the file of `identity`.
  std::vector<std::string> paths_of(const FileIdentity& identity) const;
  // The size of the entries' text rewritten whole.
  std::size_t live() const { return live_; }
  // `key`'s entry becomes `entry`, or goes when none.
  void apply(const std::string& key, const std::optional<RecordEntry>& entry);

 private:
  RecordEntries entries_;
  std::set<std::pair<FileIdentity, std::string>> paths_;
  std::size_t live_;
};

// The text's first line in this form.
inline constexpr std::string_view record_file_first_line = "quillmoor records 2\n";

// The bytes that end every paragraph: its sum line and the empty line.
inline constexpr std::size_t paragraph_end_size = 22;

// Appends to `text` the paragraph of `key`'s entry, or of its drop when none.
void append_paragraph(std::string& text, std::string_view key, const RecordEntry* entry);

// A whole record file's text as read: its entries, how much of it holds them (less than all where
// its last paragraph is torn), and whether it is in the first form, which cannot be appended to.
struct RecordText {
  RecordTable table;
  std::size_t whole = 0;
  bool first_form = false;
};
std::optional<RecordText> read_whole_record_text(std::string_view text);

// Applies to `table` the paragraphs of `text`, the part of a record file that follows its first
// line or the part read before; how much of it holds whole paragraphs, or none for a text this
// program did not write. Only the last paragraph may fail to prove itself whole.
std::optional<std::size_t> apply_paragraphs(std::string_view text, RecordTable& table);

}  // namespace quillmoor::download
