#pragma once
// The quoted form in which paths and failure texts are shown to the user.
#include <string>
#include <string_view>

namespace quillmoor::text {

// The quoted form shown to users: "..." with \\ \" \t \r \n \0 escapes, \u{hex} for other control
// characters, unprintable or unassigned code points and combining marks; all else unchanged.
std::string quoted(std::string_view utf8);

}  // namespace quillmoor::text
