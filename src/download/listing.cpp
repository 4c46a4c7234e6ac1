// Fault text and the cache document writer.
#include "download/listing.h"

#include <charconv>

namespace quillmoor::download {

std::size_t record_bytes(const DlFile& record) {
  return 2 * sizeof(DlFile) + record.name.size() + record.path.size() + record.type.size();
}

std::string Fault::message() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Appends `text` escaped as JSON requires and no more (lower-case \u00xx), without the quotes:
// byte by byte, so a text may be escaped in slices cut anywhere.
void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the pending stretch copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
}

void append_int(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The document handed on in pieces of about `piece_bytes`: a record's texts may be long and
// escaping can make them six times longer, so even one string is written a slice at a time.
class PieceWriter {
 public:
  static constexpr std::size_t piece_bytes = 64 << 10;

  explicit PieceWriter(const PutPiece& put) : put_(put) {}

  bool ok() const { return ok_; }

  void text(std::string_view t) {
    out_.append(t);
    flush_when_full();
  }

  void number(std::int64_t v) { append_int(out_, v); }

  void json_string(std::string_view t) {
    constexpr std::size_t slice = 16 << 10;
    out_.push_back('"');
    for (std::size_t at = 0; at < t.size(); at += slice) {
      append_json_escaped(out_, t.substr(at, slice));
      flush_when_full();
    }
    out_.push_back('"');
  }

  // Hands on what is left; true when every piece was taken.
  bool finish() {
    flush();
    return ok_;
  }

 private:
  void flush_when_full() {
    if (out_.size() >= piece_bytes) flush();
  }

  void flush() {
    if (ok_ && !out_.empty()) ok_ = put_(out_);
    out_.clear();
  }

  const PutPiece& put_;
  std::string out_;
  bool ok_ = true;
};

}  // namespace

bool write_cache_document(const FileList& files, const PutPiece& put) {
  PieceWriter w(put);
  if (files.empty()) {
    w.text("[]");
    return w.finish();
  }
  w.text("[");
  bool first = true;
  for (const DlFile& f : files) {
    if (!w.ok()) break;
    w.text(first ? "\n  {\n    \"name\": " : ",\n  {\n    \"name\": ");
    first = false;
    w.json_string(f.name);
    w.text(",\n    \"path\": ");
    w.json_string(f.path);
    w.text(",\n    \"type\": ");
    w.json_string(f.type);
    w.text(",\n    \"size\": ");
    w.number(f.size);
    w.text(",\n    \"mtime\": ");
    w.number(f.mtime);
    w.text("\n  }");
  }
  w.text("\n]");
  return w.finish();
}

std::string cache_document(const FileList& files) {
  std::string out;
  write_cache_document(files, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

}  // namespace quillmoor::download
