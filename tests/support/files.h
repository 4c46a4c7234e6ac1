#pragma once
// Whole files in and out, and reproducible content for them.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quillmoor::testing {

// The bytes of `path`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `content` to `path`, making the directories above it first.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry below `dir`, sorted, one line each: "name/" for a directory, "name -> target" for a
// symbolic link, and for anything else its length and a digest of its bytes, so that two trees
// compare equal only when nothing in them was made, removed or changed.
inline std::vector<std::string> snapshot_of(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      name += " -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      name += "/";
    } else {
      const std::string bytes = read_file(e.path());
      name += ": " + std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
    }
    found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// `size` bytes drawn from `seed`: the same seed gives the same bytes.
inline std::string bytes_of(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

}  // namespace quillmoor::testing
