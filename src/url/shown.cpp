#include "url/shown.h"

namespace quillmoor::url {

std::string shown(const Url& url) {
  // An address without a host has no place for credentials, but a user who left out the scheme
  // ("alice:secret@host/path" reads as scheme "alice") still wrote them in its text.
  if (!url.has_host() || url.host().empty()) return shown_text(url.href());
  Url copy = url;
  copy.set_username("");
  copy.set_password("");
  return std::string(copy.href());
}

std::string shown_text(std::string_view text) {
  std::size_t begin = 0;
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (auto first = text.find_first_of("/\\"); first != std::string_view::npos && first + 1 < text.size() &&
                                               is_slash(text[first + 1]))
    begin = first + 2;
  std::size_t end = text.find_first_of("/\\?#", begin);
  if (end == std::string_view::npos) end = text.size();
  std::size_t at = text.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, begin)).append(text.substr(begin + at + 1));
}

}  // namespace quillmoor::url
