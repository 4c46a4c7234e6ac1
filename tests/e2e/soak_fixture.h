#pragma once
// The soak tests' fixture: a repository of several files in walk order on a test hub, and runs of
// the real program under the hub's faults, for the ledger and the rounds of support/soak_round.h.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <random>
#include <string>
#include <vector>

#include "download/index_cache.h"
#include "download/listing.h"
#include "support/hub_process.h"
#include "support/program.h"
#include "support/scratch_dir.h"
#include "support/soak_round.h"

namespace quillmoor::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view announce = "开始下载文件： ";

inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// One random damage to a document: bytes changed, cut short, a piece dropped or repeated, or a
// troublesome token put in.
inline std::string mangle(std::string doc, std::mt19937_64& random) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(random); };
  static const std::vector<std::string> tokens = {"..", "/", "\\", "%2e%2e", "\"", "{", "}", "[", "]", ",", ":",
                                                  std::string(1, '\0'), "\xff\xfe", "-1", "1e999", "null",
                                                  "18446744073709551616", "\\u0000", "\\ud800"};
  switch (pick(4)) {
    case 0:
      for (std::size_t n = pick(3) + 1; n > 0; --n) doc[pick(doc.size() - 1)] = static_cast<char>(pick(255));
      break;
    case 1:
      doc.resize(pick(doc.size()));
      break;
    case 2:
      doc.erase(pick(doc.size()), pick(40));
      break;
    case 3: {
      const std::size_t at = pick(doc.size() - 1);
      doc.insert(pick(doc.size()), doc.substr(at, pick(60)));
      break;
    }
    default:
      doc.insert(pick(doc.size()), tokens[pick(tokens.size() - 1)]);
  }
  return doc;
}

// Each announced file's outcome, in the order announced: "done", a quoted failure text, or empty
// when the run ended before telling.
inline std::vector<std::string> outcomes_of(const std::string& out) {
  std::vector<std::string> outcomes;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (line.starts_with(announce)) outcomes.emplace_back();
    else if (!outcomes.empty() && (line == "done" || line.starts_with("\""))) outcomes.back() = line;
  }
  return outcomes;
}

// Every path below `dir`, for telling what a run added.
inline std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The seed of this run: QUILLMOOR_SOAK_SEED repeats a failed run, otherwise a fresh one.
inline unsigned soak_seed() {
  if (const char* fixed = std::getenv("QUILLMOOR_SOAK_SEED")) return static_cast<unsigned>(std::stoul(fixed));
  return std::random_device{}();
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = soak_seed();
    random_.seed(seed_);
    std::cout << "soak seed " << seed_ << " (QUILLMOOR_SOAK_SEED repeats it)" << std::endl;
    repo_ = scratch_ / "hub" / "org" / "model";
    // In walk order: small files first, two large ones, a run of small files (one empty) in their
    // own directory, then more large files in nested directories.
    files_ = {{"README.md", bytes_of(1500, 1)},
              {"config.json", bytes_of(700, 2)},
              {"weights/a.bin", bytes_of(1'300'000, 3)},
              {"weights/b.bin", bytes_of(800'000, 4)},
              {"small/s1.txt", bytes_of(2000, 5)},
              {"small/s2.txt", bytes_of(3000, 6)},
              {"small/s3.txt", bytes_of(1000, 7)},
              {"small/empty.txt", ""},
              {"small/s5.txt", bytes_of(4000, 8)},
              {"tokenizer.json", bytes_of(300'000, 9)},
              {"deep/x/y/c.bin", bytes_of(500'000, 10)},
              {"z.txt", bytes_of(100, 11)}};
    for (const auto& f : files_) write_file(repo_ / f.rel, f.content);
    write_file(repo_ / ".order", "README.md\nconfig.json\nweights\nsmall\ntokenizer.json\ndeep\nz.txt\n");
    write_file(repo_ / "small" / ".order", "s1.txt\ns2.txt\ns3.txt\nempty.txt\ns5.txt\n");
    log_ = (scratch_ / "hub.log").string();
    start_hub({});
  }

  // (Re)starts the hub with these startup faults, on the same port once it has one, so that the
  // address and with it the cache name stay the same.
  void start_hub(const std::vector<std::string>& faults) {
    std::vector<std::string> hub_args = {"--root", (scratch_ / "hub").string(), "--log", log_};
    if (hub_) {
      hub_args.insert(hub_args.end(), {"--port", std::to_string(hub_->port())});
      hub_.reset();
    }
    hub_args.insert(hub_args.end(), tls_.begin(), tls_.end());
    hub_args.insert(hub_args.end(), faults.begin(), faults.end());
    hub_.emplace(hub_args);
    address_ = hub_->url("/models/org/model");
  }

  // Serves the hub over TLS from now on, with a test CA the program trusts.
  void use_tls() {
    const std::string certs = (scratch_ / "certs").string();
    ASSERT_EQ(std::system(("sh " QUILLMOOR_SOURCE_DIR "/tools/testhub/make-test-certs.sh " + certs).c_str()), 0);
    tls_ = {"--tls", certs + "/localhost.pem", certs + "/localhost.key"};
    env_ = {"SSL_CERT_FILE=" + certs + "/ca.pem"};
    start_hub({});
  }

  // One cut of the next GET of `path` after `bytes` body bytes. The TLS hub is not reachable by a
  // plain control request: it is restarted with the fault instead.
  void arm_cut(const std::string& path, std::uint64_t bytes) {
    if (tls_.empty()) {
      control("reset&count=1&only=" + path + "&cut=" + std::to_string(bytes));
    } else {
      start_hub({"--count", "1", "--only", path, "--cut", std::to_string(bytes)});
    }
  }

  void disarm() {
    if (tls_.empty()) {
      control("reset");
    } else {
      start_hub({});
    }
  }

  void TearDown() override {
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
    hub_.reset();
  }

  // Only the hub's port and faults change between scenarios.
  void control(const std::string& query) { ASSERT_TRUE(hub_control(hub_->port(), query)) << query; }

  std::vector<std::string> args(const std::string& save) const { return {"--m", address_, "--o", save}; }

  Outcome run(const std::string& save) {
    ++runs_;
    return run_program(args(save), scratch_.string(), env_, scratch_.string());
  }

  // A run that must end within `limit`: none, and a test failure, when it hangs.
  std::optional<Outcome> run_watched(const std::string& save, const std::string& when,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    ++runs_;
    Program program(args(save), scratch_.string(), env_, scratch_.string());
    auto outcome = program.wait_for(limit);
    if (!outcome) ADD_FAILURE() << when << ": the run did not end within " << limit.count() << " s";
    return outcome;
  }

  // Runs into `save` with the hub reset to `standing` faults and those a round adds; `watched`:
  // each within a minute.
  RunUnder under_faults(const std::string& save, const std::string& standing = "", bool watched = false) {
    return [=, this](const std::string& faults) -> std::optional<Outcome> {
      std::string query = "reset";
      for (const std::string& more : {standing, faults})
        if (!more.empty()) query += "&" + more;
      control(query);
      if (watched) return run_watched(save, query);
      return run(save);
    };
  }

  std::string cache_of(const std::string& save) const { return (scratch_ / download::cache_path(save, address_)).string(); }

  // The cache file reads back to exactly the hub's list.
  void expect_cache_intact(const std::string& save, const std::string& when) {
    auto read = download::read_cache(read_file(cache_of(save)));
    ASSERT_TRUE(read) << when << ": " << read.error().message();
    ASSERT_EQ(read->size(), files_.size()) << when;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      EXPECT_EQ((*read)[i].path, "/org/model/" + files_[i].rel) << when;
      EXPECT_EQ((*read)[i].size, static_cast<std::int64_t>(files_[i].content.size())) << when;
      EXPECT_EQ((*read)[i].type, "file") << when;
    }
  }

  std::uint64_t uniform(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }

  // The root listing document as the hub sends it, read from a plain twin of the hub.
  std::string listing_document() {
    HubProcess plain({"--root", (scratch_ / "hub").string()});
    const std::string answer = hub_request(plain.port(), "GET", "/models/org/model?json=true");
    return answer.substr(answer.find("\r\n\r\n") + 4);
  }

  void cut_soak(const std::string& scenario, int rounds);

  void summary(const std::string& scenario, int faults) {
    std::cout << "soak " << scenario << ": runs " << runs_ << ", faults injected " << faults << ", files verified "
              << ledger_.verified << ", bytes lost " << ledger_.lost << std::endl;
    EXPECT_EQ(ledger_.lost, 0u);
  }

  unsigned seed_ = 0;
  std::mt19937_64 random_;
  // Declared before the hub and the mount, which use it, so that they are gone first.
  ScratchDir scratch_dir_{"quillmoor-soak-"};
  fs::path scratch_ = scratch_dir_.path(), repo_;
  std::string log_, address_;
  std::vector<RepoFile> files_;
  std::vector<std::string> tls_, env_;
  std::optional<HubProcess> hub_;
  std::optional<fs::path> mounted_;
  Ledger ledger_;
  int runs_ = 0;
};

}  // namespace quillmoor::testing
