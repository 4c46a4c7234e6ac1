#pragma once
// The quoted form in which paths, failure texts and a server's text in diagnostics are shown.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoor::text {

// The quoted form shown to users: "..." with \\ \" \t \r \n \0 escapes, \u{hex} for other control
// characters, unprintable or unassigned code points and combining marks; all else unchanged.
std::string quoted(std::string_view utf8);

// How much of a text from elsewhere (a server's answer, a file's content) a diagnostic shows.
inline constexpr std::size_t excerpt_bytes = 300;

// The first `limit` bytes of `text`, cut before a UTF-8 sequence that would not fit, then
// "…(N more bytes)" for what was left out; the whole text when it fits.
std::string excerpt(std::string_view text, std::size_t limit = excerpt_bytes);

// The quoted form of the kept part of `excerpt`, the marker after the closing quote: a text from a
// server shown so that it can neither steer the terminal nor flood it.
std::string quoted_excerpt(std::string_view utf8, std::size_t limit = excerpt_bytes);

}  // namespace quillmoor::text
