#include "download/record_paragraphs.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "download/digest.h"
#include "text/ascii.h"

namespace quillmoor::download {
namespace {

constexpr std::string_view first_line = record_file_first_line;
// The form earlier versions wrote, rewritten whole on every update: still read, and replaced by
// this one on the first update.
constexpr std::string_view first_form_line = "quillmoor records 1\n";
constexpr std::string_view first_form_end = "end\n";

constexpr std::string_view dropped_line = "dropped\n";
constexpr std::string_view sum_key = "sum=";
constexpr std::size_t sum_digits = 16;
constexpr std::size_t sum_size = paragraph_end_size;
static_assert(sum_size == sum_key.size() + sum_digits + 2);

// The next line of `text` without its line feed, taken off it; none when no line feed ends one.
std::optional<std::string_view> take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// The path of a paragraph's first line, taken off `lines`.
std::optional<std::string> take_path(std::string_view& lines) {
  auto path = take_line(lines);
  if (!path || !path->starts_with("path=") || path->size() == 5) return std::nullopt;
  return std::string(path->substr(5));
}

// An entry's lines after its path: "file=DEVICE:INODE" and the record's lines, if any.
std::optional<RecordEntry> read_entry(std::string_view lines) {
  auto file = take_line(lines);
  if (!file || !file->starts_with("file=")) return std::nullopt;
  const std::string_view identity = file->substr(5);
  const std::size_t colon = identity.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto device = text::decimal_number(identity.substr(0, colon));
  auto inode = text::decimal_number(identity.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  RecordEntry entry{{*device, *inode}};
  // No lines at all: an entry that tells nothing. Lines that are no record: a file not written whole.
  if (!lines.empty()) {
    entry.revision = read_record_text(lines);
    if (!entry.revision) return std::nullopt;
  }
  return entry;
}

std::string sum_of(std::string_view lines) { return sha256_hex(lines).substr(0, sum_digits); }

// The lines of `key`'s paragraph before its sum: of `entry`, or of the entry's drop when none.
void append_lines(std::string& text, std::string_view key, const RecordEntry* entry) {
  text.append("path=").append(key).append("\n");
  if (entry == nullptr) {
    text.append(dropped_line);
    return;
  }
  char digits[20];
  auto number = [&](std::uint64_t value) { text.append(digits, std::to_chars(digits, digits + 20, value).ptr); };
  text.append("file=");
  number(entry->identity.device);
  text.append(":");
  number(entry->identity.inode);
  text.append("\n");
  if (entry->revision) append_record_text(text, *entry->revision);
}

std::size_t paragraph_size(std::string_view key, const RecordEntry& entry) {
  std::string lines;
  append_lines(lines, key, &entry);
  return lines.size() + sum_size;
}

struct Paragraph {
  std::string key;
  std::optional<RecordEntry> entry;  // none: the entry goes
};

// One paragraph, given as its lines without the empty line that ends it; none unless its sum
// proves it written whole.
std::optional<Paragraph> read_paragraph(std::string_view lines) {
  if (lines.size() < sum_size) return std::nullopt;
  const std::size_t sum_at = lines.size() - (sum_size - 1);
  const std::string_view sum = lines.substr(sum_at);
  if (lines[sum_at - 1] != '\n' || !sum.starts_with(sum_key) || sum.back() != '\n') return std::nullopt;
  std::string_view body = lines.substr(0, sum_at);
  if (sum.substr(sum_key.size(), sum_digits) != sum_of(body)) return std::nullopt;
  auto key = take_path(body);
  if (!key) return std::nullopt;
  if (body == dropped_line) return Paragraph{std::move(*key), std::nullopt};
  auto entry = read_entry(body);
  if (!entry) return std::nullopt;
  return Paragraph{std::move(*key), std::move(*entry)};
}

// The first form: paragraphs of a path, an entry and an empty line, each path once, then "end".
std::optional<RecordEntries> read_first_form(std::string_view text) {
  text.remove_prefix(first_form_line.size());
  RecordEntries entries;
  while (text != first_form_end) {
    const std::size_t end = text.find("\n\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view lines = text.substr(0, end + 1);
    text.remove_prefix(end + 2);
    auto key = take_path(lines);
    auto entry = key ? read_entry(lines) : std::nullopt;
    if (!entry || !entries.emplace(std::move(*key), std::move(*entry)).second) return std::nullopt;
  }
  return entries;
}

}  // namespace

std::optional<RecordText> read_whole_record_text(std::string_view text) {
  if (text.starts_with(first_form_line)) {
    auto entries = read_first_form(text);
    if (!entries) return std::nullopt;
    return RecordText{RecordTable(*entries), text.size(), true};
  }
  if (!text.starts_with(first_line)) return std::nullopt;
  RecordText parsed;
  auto whole = apply_paragraphs(text.substr(first_line.size()), parsed.table);
  if (!whole) return std::nullopt;
  parsed.whole = first_line.size() + *whole;
  return parsed;
}

void append_paragraph(std::string& text, std::string_view key, const RecordEntry* entry) {
  const std::size_t start = text.size();
  append_lines(text, key, entry);
  const std::string sum = sum_of(std::string_view(text).substr(start));
  text.append(sum_key).append(sum).append("\n\n");
}

// A last paragraph that does not prove itself whole is what a crash left of the last append, and
// is safe to leave unread. Every entry is written before the first byte of the body it speaks
// for, so the update it belonged to never returned and no body was written after it; or, where a
// power failure lost it unflushed, the body's bytes are left with no record, or with one of
// another file that leaves their revision unknown: never with an older record of the same file,
// since an update that changes one is flushed before it returns.
std::optional<std::size_t> apply_paragraphs(std::string_view text, RecordTable& table) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\n\n", at);
    auto paragraph = end == std::string_view::npos ? std::nullopt : read_paragraph(text.substr(at, end + 1 - at));
    if (!paragraph) {
      if (end == std::string_view::npos || end + 2 == text.size()) return at;
      return std::nullopt;
    }
    table.apply(paragraph->key, paragraph->entry);
    at = end + 2;
  }
  return at;
}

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
  text.reserve(entries.size() * 160);
  for (const auto& [key, entry] : entries) append_paragraph(text, key, &entry);
  return text;
}

std::optional<RecordEntries> read_record_file_text(std::string_view text) {
  auto parsed = read_whole_record_text(text);
  if (!parsed) return std::nullopt;
  return parsed->table.entries();
}

RecordTable::RecordTable() : live_(first_line.size()) {}

RecordTable::RecordTable(const RecordEntries& entries) : RecordTable() {
  for (const auto& [key, entry] : entries) apply(key, entry);
}

std::vector<std::string> RecordTable::paths_of(const FileIdentity& identity) const {
  std::vector<std::string> paths;
  for (auto at = paths_.lower_bound({identity, ""}); at != paths_.end() && at->first == identity; ++at)
    paths.push_back(at->second);
  return paths;
}

void RecordTable::apply(const std::string& key, const std::optional<RecordEntry>& entry) {
  auto at = entries_.find(key);
  if (at != entries_.end()) {
    live_ -= paragraph_size(at->first, at->second);
    paths_.erase({at->second.identity, key});
  }
  if (!entry) {
    if (at != entries_.end()) entries_.erase(at);
    return;
  }
  live_ += paragraph_size(key, *entry);
  paths_.emplace(entry->identity, key);
  if (at != entries_.end()) {
    at->second = *entry;
  } else {
    entries_.emplace(key, *entry);
  }
}

}  // namespace quillmoor::download
