#pragma once
// The served tree: mapping URL paths to files and directories, and listing documents.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::testhub {

// ROOT joined with a percent-decoded URL path of at least `min_segments` segments;
// nullopt for a path that could leave ROOT ("..", NUL) or is too short.
std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& root,
                                                   std::string_view decoded_path, int min_segments);

// The listing document of `dir`, whose directory page path is `page_path` (/models/ORG/NAME/...)
// and whose files are served under `file_path` (/ORG/NAME/...): .listing.json verbatim when present.
std::string listing_document(const std::filesystem::path& dir, std::string_view page_path,
                             std::string_view file_path);

// A small HTML page carrying `text`.
std::string html_page(std::string_view text);

}  // namespace quillmoor::testhub
