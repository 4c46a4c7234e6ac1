/*
 * Builds a small model repository on disk, and turns such a tree into static files. Binary
 * contents are computed from each file's relative path, so a rerun gives the same bytes. The
 * export walks the tree once, writing a listing for directories and a hard link or copy for files.
 * Both entry points turn an exception into a message on stderr and status 1.
 */
#include "sample.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "tree.h"

namespace quillmoor::testhub {
namespace fs = std::filesystem;
namespace {

// splitmix64 seeded with the FNV-1a hash of the path: the same bytes on every machine.
void write_seeded(const fs::path& file, const std::string& seed_text, std::uint64_t size) {
  // The path is folded in first, so different paths start different streams. The state then runs
  // on across blocks, which keeps the output independent of the block size while that is a
  // multiple of 8.
  std::uint64_t state = 14695981039346656037ull;
  for (unsigned char c : seed_text) state = (state ^ c) * 1099511628211ull;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  while (size > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size()));
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      // Shifts put the low byte first whatever the host byte order. The bound on `i + b` cuts the
      // last value short: a size of 1 takes one byte of the first value.
      for (std::size_t b = 0; b < 8 && i + b < n; ++b) block[i + b] = static_cast<char>(z >> (8 * b));
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int make_sample(const std::string& dir) {
  try {
    const fs::path model = fs::path(dir) / "demo-org" / "demo-model";
    for (const char* sub : {"weights/shards", "docs/guide", "empty"}) fs::create_directories(model / sub);
    write_text(model / "README.md", "# demo-model\n\nA sample repository for trying quillmoor against a local hub.\n");
    write_text(model / "config.json", "{\n  \"hidden_size\": 256,\n  \"num_layers\": 4,\n  \"vocab_size\": 32000\n}\n");
    write_text(model / "模型说明.md", "# 模型说明\n\n这是一个用于演示的小模型仓库。\n");
    std::string vocab;
    for (int i = 0; i < 2000; ++i) vocab += "token" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
    write_text(model / "tokenizer vocab.txt", vocab);
    write_text(model / "docs/guide/usage.txt", "Load the weights in order: model-00001, then model-00002.\n");
    write_seeded(model / "weights/model-00001-of-00002.bin", "weights/model-00001-of-00002.bin", 24ull << 20);
    write_seeded(model / "weights/model-00002-of-00002.bin", "weights/model-00002-of-00002.bin", 3ull << 20);
    write_seeded(model / "weights/shards/part-a.bin", "weights/shards/part-a.bin", 100'000);
    write_seeded(model / "weights/shards/part-b.bin", "weights/shards/part-b.bin", 1);
  } catch (const std::exception& e) {
    std::cerr << "testhub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int export_tree(const std::string& root_text, const std::string& out_text) {
  try {
    const fs::path root(root_text), out(out_text);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path rel = it->path().lexically_relative(root);
      if (rel.filename().string().starts_with(".")) {
        // `continue` alone would still descend into a hidden directory on the next increment.
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      const auto depth = std::distance(rel.begin(), rel.end());
      // Depth counts the parts below the root: demo-org is 1 and gets nothing, demo-org/demo-model
      // is 2 and gets a listing, demo-org/demo-model/config.json is 3 and is exported.
      if (it->is_directory() && depth >= 2) {
        const std::string r = rel.generic_string();
        fs::create_directories(out / "listings" / rel);
        write_text(out / "listings" / rel / "listing.json", listing_document(it->path(), "/models/" + r, "/" + r));
      } else if (it->is_regular_file() && depth >= 3) {
        const fs::path target = out / "files" / rel;
        fs::create_directories(target.parent_path());
        // A rerun finds the earlier name here, and both the link and the plain copy refuse an
        // existing target. The copy covers roots and outputs on different file systems, where
        // linking fails.
        fs::remove(target);
        std::error_code ec;
        fs::create_hard_link(it->path(), target, ec);
        if (ec) fs::copy_file(it->path(), target);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "testhub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quillmoor::testhub
