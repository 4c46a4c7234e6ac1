#pragma once
// Making a sample repository, and exporting a tree as static files for a stock web server.

#include <string>

namespace quillmoor::testhub {

// Writes DIR/demo-org/demo-model (nested directories, a Chinese name, a space, a ~24 MiB file,
// an empty directory), content derived from each file's path; returns an exit status.
int make_sample(const std::string& dir);

// Writes OUT/listings/ORG/NAME/SUB.../listing.json for every directory and OUT/files/ORG/NAME/...
// (hard links where possible, else copies) for every file of ROOT; returns an exit status.
int export_tree(const std::string& root, const std::string& out);

}  // namespace quillmoor::testhub
