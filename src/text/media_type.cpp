/*
 * Splits a Content-Type value into a lower-cased type/subtype and its charset parameter. A bad
 * type or subtype rejects the whole value, whereas a bad parameter is passed over and the scan
 * goes on. One position moves left to right through the trimmed input, and the quoted-string
 * helper advances that same position.
 */
#include "text/media_type.h"

#include <algorithm>

#include "text/ascii.h"

namespace quillmoor::text {
namespace {

bool is_http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_http_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Tab, U+0020-U+007E and, the header being bytes read as Latin-1, U+0080-U+00FF.
bool is_quoted_string_text(std::string_view s) {
  // The cast keeps bytes from 0x80 up above 0x20 where char is signed; otherwise they would be
  // refused as controls.
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// "Collect an HTTP quoted string" with the value extracted; `pos` stands on the opening quote.
std::string collect_quoted_string(std::string_view s, size_t& pos) {
  std::string value;
  // Afterwards the position is just past the closing quote, or at the end of the input when the
  // quote is never closed; the text gathered so far is then still the value.
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') break;
    if (c == '\\') {
      // A backslash with nothing after it stands for itself.
      if (pos == s.size()) {
        value += '\\';
        break;
      }
      // The escaped character is taken without a look at what it is, so \" adds a quote and does
      // not end the string.
      value += s[pos++];
    } else {
      value += c;
    }
  }
  return value;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view input) {
  const std::string_view s = trimmed(input);
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos || !is_token(s.substr(0, slash))) return std::nullopt;
  // Without a semicolon find gives npos, the largest size_t, and min turns it into the end. For
  // "Text/HTML ;charset=x" the slash is at 4 and pos becomes 10, leaving "HTML " to be trimmed.
  size_t pos = std::min(s.find(';', slash + 1), s.size());
  std::string_view subtype = s.substr(slash + 1, pos - slash - 1);
  while (!subtype.empty() && is_http_whitespace(subtype.back())) subtype.remove_suffix(1);
  if (!is_token(subtype)) return std::nullopt;
  MediaType type{lower(s.substr(0, slash)) + "/" + lower(subtype)};

  // Each round starts with pos on a semicolon or at the end, and every path that continues must
  // restore that.
  while (pos < s.size()) {
    ++pos;  // past ';'
    while (pos < s.size() && is_http_whitespace(s[pos])) ++pos;
    const size_t name_start = pos;
    while (pos < s.size() && s[pos] != ';' && s[pos] != '=') ++pos;
    // White space before '=' stays in the name, so "charset =x" does not match charset.
    const std::string name = lower(s.substr(name_start, pos - name_start));
    if (pos < s.size() && s[pos] == ';') continue;
    if (pos < s.size()) ++pos;  // past '='
    if (pos >= s.size()) break;
    std::string value;
    if (s[pos] == '"') {
      value = collect_quoted_string(s, pos);
      while (pos < s.size() && s[pos] != ';') ++pos;
    } else {
      const size_t value_start = pos;
      while (pos < s.size() && s[pos] != ';') ++pos;
      std::string_view unquoted = s.substr(value_start, pos - value_start);
      while (!unquoted.empty() && is_http_whitespace(unquoted.back())) unquoted.remove_suffix(1);
      // An empty unquoted value drops the parameter, so a later charset can still count; a quoted
      // "" is kept as an empty value.
      if (unquoted.empty()) continue;
      value = unquoted;
    }
    // A parameter that is not well formed is skipped; the first occurrence of a name wins.
    if (name == "charset" && !type.charset && is_quoted_string_text(value)) type.charset = std::move(value);
  }
  return type;
}

}  // namespace quillmoor::text
