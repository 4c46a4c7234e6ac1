// Readers for the listing document and the cache document: one pass of a SAX parser straight
// into the records, so a 20,000-entry listing costs no tree and no per-token allocation. A hub's
// error document, small by nature, is read as a tree.
#include <unistd.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "download/listing.h"
#include "text/quoted.h"

namespace quillmoor::download {
namespace {

namespace json = boost::json;

// What the next value must be. The five fields keep declaration order: entry arrays index them.
enum class Slot : std::uint8_t { index, files, entry, name, path, type, size, mtime, skip };

constexpr std::array<std::string_view, 5> field_names = {"name", "path", "type", "size", "mtime"};

std::string_view expected(Slot s) {
  switch (s) {
    case Slot::index: return "struct Index";
    case Slot::files: return "a sequence";
    case Slot::entry: return "struct DlFile";
    case Slot::name:
    case Slot::path:
    case Slot::type: return "a string";
    default: return "i64";
  }
}

// A number's text says whether it was written as an integer: the parser hands integers too
// large for 64 bits to on_double, and those must read as out of range, not as fractions.
bool written_as_integer(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// The parser's handler: checks the document's shape and fills the records as values arrive.
class Reader {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Reader(Slot document, std::size_t max_record_bytes) : document_(document), room_(max_record_bytes) {}

  FileList files;
  std::string fault;        // set when the handler rejected the document
  bool over_bound = false;  // ... because its records took more than the bound

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (skip_depth_ != 0) return ++skip_depth_, true;
    const Slot s = take_slot();
    switch (s) {
      case Slot::skip: skip_depth_ = 1; return true;
      case Slot::index: push(Frame::index_object); return true;
      case Slot::entry: push(Frame::entry_object); current_ = DlFile{}; return true;
      default: return wrong_type(s, "map", ec);
    }
  }

  bool on_object_end(std::size_t, json::error_code& ec) {
    if (skip_depth_ != 0) return --skip_depth_, true;
    const Level level = levels_[--depth_];
    if (level.kind == Frame::index_object) {
      if (level.seen == 0) return reject("missing field `files`", ec);
      return true;
    }
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      if ((level.seen & (1u << i)) == 0)
        return reject("missing field `" + std::string(field_names[i]) + "`", ec);
    }
    return add_record(ec);
  }

  bool on_array_begin(json::error_code& ec) {
    if (skip_depth_ != 0) return ++skip_depth_, true;
    const Slot s = take_slot();
    switch (s) {
      case Slot::skip: skip_depth_ = 1; return true;
      case Slot::index: push(Frame::index_array); return true;
      case Slot::files: push(Frame::files_array); return true;
      case Slot::entry: push(Frame::entry_array); current_ = DlFile{}; return true;
      default: return wrong_type(s, "sequence", ec);
    }
  }

  bool on_array_end(std::size_t n, json::error_code& ec) {
    if (skip_depth_ != 0) return --skip_depth_, true;
    const Level level = levels_[--depth_];
    if (level.kind == Frame::index_array && n != 1)
      return reject("invalid length " + std::to_string(n) + ", expected struct Index with 1 element",
                    ec);
    if (level.kind == Frame::entry_array) {
      if (n != field_names.size())
        return reject(
            "invalid length " + std::to_string(n) + ", expected struct DlFile with 5 elements", ec);
      return add_record(ec);
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_depth_ == 0) key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_depth_ != 0) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    Level& level = levels_[depth_ - 1];
    int field = -1;
    if (level.kind == Frame::index_object) {
      if (key == "files") field = 0;
    } else {
      for (std::size_t i = 0; i < field_names.size(); ++i)
        if (key == field_names[i]) field = static_cast<int>(i);
    }
    pending_ = Slot::skip;
    if (field >= 0) {
      if ((level.seen & (1u << field)) != 0)
        return reject("duplicate field `" + std::string(key) + "`", ec);
      level.seen |= 1u << field;
      pending_ = level.kind == Frame::index_object ? Slot::files : field_slot(field);
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (!in_text_) begin_text();
    if (text_ != nullptr) text_->append(s.data(), s.size());
    return text_ == &misplaced_ || within_bound(ec);
  }

  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_depth_ != 0) return true;
    if (!in_text_) begin_text();
    in_text_ = false;
    if (text_ != nullptr) text_->append(s.data(), s.size());
    if (text_ != &misplaced_) return within_bound(ec);
    // The value is the hub's: shown escaped and cut, it can neither steer the terminal nor flood it.
    return wrong_type(text_slot_, "string " + text::quoted_excerpt(misplaced_), ec);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (skip_depth_ == 0) number_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t v, json::string_view s, json::error_code& ec) {
    if (skip_depth_ != 0) return true;
    const Slot slot = take_slot();
    if (slot == Slot::size || slot == Slot::mtime) {
      (slot == Slot::size ? current_.size : current_.mtime) = v;
      number_.clear();
      return true;
    }
    return number_fault(slot, s, ec);
  }

  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) {
    if (skip_depth_ != 0) return true;
    return number_fault(take_slot(), s, ec);
  }

  bool on_double(double, json::string_view s, json::error_code& ec) {
    if (skip_depth_ != 0) return true;
    return number_fault(take_slot(), s, ec);
  }

  bool on_bool(bool b, json::error_code& ec) {
    if (skip_depth_ != 0) return true;
    const Slot s = take_slot();
    return s == Slot::skip || wrong_type(s, b ? "boolean `true`" : "boolean `false`", ec);
  }

  bool on_null(json::error_code& ec) {
    if (skip_depth_ != 0) return true;
    const Slot s = take_slot();
    return s == Slot::skip || wrong_type(s, "null", ec);
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Frame : std::uint8_t { index_object, index_array, files_array, entry_object, entry_array };

  struct Level {
    Frame kind;
    std::uint8_t seen = 0;     // objects: bit i set once member i met ("files", or field_names[i])
    std::size_t elements = 0;  // arrays: elements begun so far
  };

  static Slot field_slot(std::size_t i) {
    return static_cast<Slot>(static_cast<std::size_t>(Slot::name) + i);
  }

  void push(Frame kind) {
    levels_[depth_++] = Level{kind};
  }

  // The slot of the value that starts now, from the innermost open record.
  Slot take_slot() {
    if (depth_ == 0) return document_;
    Level& level = levels_[depth_ - 1];
    switch (level.kind) {
      case Frame::index_object:
      case Frame::entry_object: {
        const Slot s = pending_;
        pending_ = Slot::skip;
        return s;
      }
      case Frame::files_array: return Slot::entry;
      // Surplus elements are passed over; the length fault comes when the array closes.
      case Frame::index_array: return level.elements++ == 0 ? Slot::files : Slot::skip;
      case Frame::entry_array: {
        const std::size_t i = level.elements++;
        return i < field_names.size() ? field_slot(i) : Slot::skip;
      }
    }
    return Slot::skip;
  }

  void begin_text() {
    in_text_ = true;
    text_slot_ = take_slot();
    switch (text_slot_) {
      case Slot::name: text_ = &current_.name; break;
      case Slot::path: text_ = &current_.path; break;
      case Slot::type: text_ = &current_.type; break;
      case Slot::skip: text_ = nullptr; return;
      default: text_ = &misplaced_; break;
    }
    text_->clear();
  }

  bool number_fault(Slot s, json::string_view last, json::error_code& ec) {
    std::string_view text(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    if (s == Slot::skip) {
      number_.clear();
      return true;
    }
    const bool integer = written_as_integer(text);
    const std::string shown = text::excerpt(text);  // only digits and signs, but of any length
    if (integer && (s == Slot::size || s == Slot::mtime))
      return reject("invalid value: integer `" + shown + "`, expected i64", ec);
    return wrong_type(s, (integer ? "integer `" : "floating point `") + shown + "`", ec);
  }

  bool wrong_type(Slot s, std::string_view what, json::error_code& ec) {
    std::string text = "invalid type: ";
    text.append(what).append(", expected ").append(expected(s));
    return reject(std::move(text), ec);
  }

  bool reject(std::string description, json::error_code& ec) {
    fault = std::move(description);
    ec = json::error::exception;
    return false;
  }

  // False once the record being read takes more than the bound leaves: a document of tiny records
  // would otherwise cost many times its own size, and one huge name its size again, before the
  // document ends.
  bool within_bound(json::error_code& ec) {
    if (record_bytes(current_) <= room_) return true;
    over_bound = true;
    return reject("the records take more than the bound", ec);
  }

  // The record just read joins the others, within the bound.
  bool add_record(json::error_code& ec) {
    if (!within_bound(ec)) return false;
    room_ -= record_bytes(current_);
    files.push_back(std::move(current_));
    return true;
  }

  Slot document_;
  std::size_t room_;  // record bytes still allowed
  std::array<Level, 3> levels_{};  // the known records open now, outermost first
  std::size_t depth_ = 0;
  Slot pending_ = Slot::skip;  // the slot of the value after the last key
  std::size_t skip_depth_ = 0;  // open containers inside a value being passed over
  DlFile current_;
  std::string key_;     // a key that arrives in parts
  std::string number_;  // a number that arrives in parts
  bool in_text_ = false;
  Slot text_slot_ = Slot::skip;
  std::string* text_ = nullptr;  // where the string being read goes
  std::string misplaced_;        // a string where none belongs, kept for the fault
};

// Line and column (1-based, in bytes) of the next byte to be read.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 1;

  void advance(const char* p, std::size_t n) {
    const char* end = p + n;
    while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++line;
      column = 1;
      p = static_cast<const char*>(lf) + 1;
    }
    column += static_cast<std::uint64_t>(end - p);
  }
};

json::parse_options strict_options() {
  json::parse_options options;  // every extension stays off
  // Skipped members may nest, but the parser recurses once per level: a bound keeps a hostile
  // document from exhausting the stack.
  options.max_depth = 256;
  return options;
}

// One document fed in chunks, with the position of the first unread byte for faults.
class Parse {
 public:
  explicit Parse(Slot document, std::size_t max_record_bytes = SIZE_MAX)
      : parser_(strict_options(), document, max_record_bytes) {}

  // Feeds the next chunk (the last one with more = false); false once the document is rejected.
  bool feed(const char* data, std::size_t size, bool more) {
    json::error_code ec;
    std::size_t used = parser_.write_some(more, data, size, ec);
    if (used > size) used = size;
    if (ec) return reject(describe(ec), data, used);
    if (parser_.done() && used < size) return reject("trailing characters", data, used);
    position_.advance(data, size);
    return true;
  }

  FileList take_files() { return std::move(parser_.handler().files); }
  Fault fault() const { return fault_; }

 private:
  std::string describe(const json::error_code& ec) {
    if (!parser_.handler().fault.empty()) return std::move(parser_.handler().fault);
    if (ec == json::error::incomplete) return "EOF while parsing a value";
    if (ec == json::error::too_deep) return "recursion limit exceeded";
    return ec.message();
  }

  bool reject(std::string description, const char* data, std::size_t used) {
    Position at = position_;
    at.advance(data, used);
    fault_ = Fault{std::move(description), at.line, at.column, parser_.handler().over_bound};
    return false;
  }

  json::basic_parser<Reader> parser_;
  Position position_;
  Fault fault_;
};

}  // namespace

ListingResult read_listing(std::string_view text, std::size_t max_record_bytes) {
  Parse parse(Slot::index, max_record_bytes);
  if (!parse.feed(text.data(), text.size(), false)) return parse.fault();
  return Index{parse.take_files()};
}

CacheResult read_cache(std::string_view text) {
  Parse parse(Slot::files);
  if (!parse.feed(text.data(), text.size(), false)) return parse.fault();
  return parse.take_files();
}

CacheResult read_cache_fd(int fd, std::size_t max_record_bytes) {
  Parse parse(Slot::files, max_record_bytes);
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fault{std::error_code(errno, std::generic_category()).message()};
    }
    if (got == 0) break;
    if (!parse.feed(buffer, static_cast<std::size_t>(got), true)) return parse.fault();
  }
  if (!parse.feed(buffer, 0, false)) return parse.fault();
  return parse.take_files();
}

std::optional<std::string> hub_error_text(std::string_view text) {
  // An error document is a line or two: a larger text is no error document, and is not read into
  // a tree a second time.
  constexpr std::size_t max_bytes = 64 << 10;
  if (text.size() > max_bytes) return std::nullopt;
  json::error_code ec;
  const json::value document = json::parse(json::string_view(text.data(), text.size()), ec);
  const json::object* members = ec ? nullptr : document.if_object();
  if (members == nullptr) return std::nullopt;
  for (const char* name : {"error", "message"}) {
    const json::value* member = members->if_contains(name);
    if (member != nullptr && member->is_string() && !member->get_string().empty())
      return std::string(member->get_string());
  }
  return std::nullopt;
}

}  // namespace quillmoor::download
