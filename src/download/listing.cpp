// Fault text and the cache document writer.
#include "download/listing.h"

#include <charconv>

#include "download/listing_escape.h"

namespace quillmoor::download {

std::string Fault::message() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so bytes from 0x80 up pass unchanged; as negative chars they would fail the 0x20
    // test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes what precedes the escaped byte: for a"b, i is 1, so a goes out and run becomes 2.
    out.append(text, run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

namespace {

void append_int(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string cache_document(const FileList& files) {
  // Without this, an empty list would come out as "[\n]".
  if (files.empty()) return "[]";
  // Fixed text per record is about 90 bytes; escapes are rare, so this is nearly always enough.
  std::size_t estimate = 2;
  for (const DlFile& f : files) estimate += f.name.size() + f.path.size() + f.type.size() + 128;
  std::string out;
  out.reserve(estimate);
  out.push_back('[');
  bool first = true;
  for (const DlFile& f : files) {
    // The comma leads each later record, so none trails the last, which JSON forbids.
    out.append(first ? "\n  {\n    \"name\": " : ",\n  {\n    \"name\": ");
    first = false;
    append_json_string(out, f.name);
    out.append(",\n    \"path\": ");
    append_json_string(out, f.path);
    out.append(",\n    \"type\": ");
    append_json_string(out, f.type);
    out.append(",\n    \"size\": ");
    append_int(out, f.size);
    out.append(",\n    \"mtime\": ");
    append_int(out, f.mtime);
    out.append("\n  }");
  }
  out.append("\n]");
  return out;
}

}  // namespace quillmoor::download
