/*
 * Maps decoded URL paths onto the served directory and renders what is found there as JSON
 * listings or a small HTML page. Nothing is cached: each listing reads the directory, its optional
 * .order file and the file metadata again, so changes on disk show at once.
 */
#include "tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/json.hpp>

namespace quillmoor::testhub {
namespace fs = std::filesystem;
namespace {

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The hub's order: the names in .order first (those that exist), then the rest by name.
std::vector<std::string> ordered_names(const fs::path& dir) {
  std::vector<std::string> all;
  std::error_code ec;
  // With the error code given, an unreadable or missing directory yields an empty list and not an
  // exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(".")) all.push_back(name);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  std::ifstream order(dir / ".order");
  for (std::string line; std::getline(order, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto it = std::find(all.begin(), all.end(), line);
    if (it == all.end()) continue;
    out.push_back(*it);
    // Removing a placed name keeps a repeated line in .order from listing it twice, and leaves
    // just the unnamed rest for the end. Files a, b, c with an order of c, z, a come out as c, a,
    // b.
    all.erase(it);
  }
  out.insert(out.end(), all.begin(), all.end());
  return out;
}

std::int64_t mtime_seconds(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

std::string without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::optional<fs::path> resolve_under(const fs::path& root, std::string_view decoded_path, int min_segments) {
  fs::path out = root;
  int segments = 0;
  std::size_t pos = 0;
  // The bound includes the end position, so the last segment is handled without a trailing slash.
  // Empty and "." segments are not counted: "/org//name/" has two. The result is built from text
  // alone and need not exist.
  while (pos <= decoded_path.size()) {
    std::size_t slash = decoded_path.find('/', pos);
    if (slash == std::string_view::npos) slash = decoded_path.size();
    std::string_view seg = decoded_path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos) return std::nullopt;
    out /= std::string(seg);
    ++segments;
  }
  if (segments < min_segments) return std::nullopt;
  return out;
}

std::string listing_document(const fs::path& dir, std::string_view page_path, std::string_view file_path) {
  std::error_code ec;
  if (fs::is_regular_file(dir / ".listing.json", ec)) return read_whole(dir / ".listing.json");
  const std::string page = without_trailing_slashes(page_path);
  const std::string files = without_trailing_slashes(file_path);
  boost::json::array entries;
  for (const auto& name : ordered_names(dir)) {
    fs::path p = dir / name;
    bool is_dir = fs::is_directory(p, ec);
    boost::json::object e;
    e["name"] = name;
    // Directories link to their page and files to their download: docs becomes
    // /models/ORG/NAME/docs, README.md becomes /ORG/NAME/README.md.
    e["path"] = (is_dir ? page : files) + "/" + name;
    e["type"] = is_dir ? "dir" : "file";
    e["size"] = is_dir ? std::int64_t{0} : static_cast<std::int64_t>(fs::file_size(p, ec));
    e["mtime"] = mtime_seconds(p);
    entries.push_back(std::move(e));
  }
  boost::json::object doc;
  doc["files"] = std::move(entries);
  return boost::json::serialize(doc);
}

// The text lands between tags and not in attributes, so quotes pass unchanged, while "a<b" becomes
// "a&lt;b" in both title and heading.
std::string html_page(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      default: escaped += c;
    }
  }
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escaped + "</title></head><body><h1>" +
         escaped + "</h1></body></html>\n";
}

}  // namespace quillmoor::testhub
