#pragma once
// What the soak tests keep doing: files on disk checked against their true contents after every
// run, and the round of cutting files, a run under faults, that check, and a clean run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program.h"

namespace quillmoor::testing {

struct RepoFile {
  std::string rel;  // below the repository
  std::string content;
};

// What lies on disk of each file, checked after every run. `known` is the correct prefix seen last
// time; a later check that finds fewer correct bytes counts them as lost.
struct Ledger {
  std::vector<std::uint64_t> known;
  std::uint64_t lost = 0;
  std::uint64_t verified = 0;

  // Every local file must be a prefix of its true content (or absent). Gives the local lengths.
  std::vector<std::uint64_t> check(const std::filesystem::path& save, const std::vector<RepoFile>& files,
                                   const std::string& when) {
    known.resize(files.size(), 0);
    std::vector<std::uint64_t> lengths;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::filesystem::path local = save / files[i].rel;
      std::string have = std::filesystem::exists(local) ? read_file(local.string()) : std::string();
      const std::string& truth = files[i].content;
      auto diverge = std::mismatch(have.begin(), have.end(), truth.begin(), truth.end());
      const auto good = static_cast<std::uint64_t>(diverge.first - have.begin());
      EXPECT_EQ(good, have.size()) << when << ": " << files[i].rel << " holds foreign bytes from offset " << good
                                   << " (local length " << have.size() << ", true length " << truth.size() << ")";
      if (good < known[i]) {
        ADD_FAILURE() << when << ": " << files[i].rel << " lost correct bytes: had " << known[i] << ", now " << good;
        lost += known[i] - good;
      }
      known[i] = good;
      lengths.push_back(have.size());
    }
    return lengths;
  }

  // Every file complete and identical.
  void expect_identical(const std::filesystem::path& save, const std::vector<RepoFile>& files, const std::string& when) {
    check(save, files, when);
    for (const auto& f : files) {
      const std::filesystem::path local = save / f.rel;
      const bool same = std::filesystem::exists(local) && read_file(local.string()) == f.content;
      EXPECT_TRUE(same) << when << ": " << f.rel << " is not identical";
      if (same) ++verified;
    }
  }

  // The local copy was removed on purpose: its bytes are not lost.
  void forget(std::size_t i) { known.at(i) = 0; }
};

// A run of the program under these hub faults ("" for none); none when it did not end.
using RunUnder = std::function<std::optional<Outcome>(const std::string& faults)>;

// The local lengths after a round's cut (none without one) and after its faulted run.
struct RoundLengths {
  std::vector<std::uint64_t> before;
  std::vector<std::uint64_t> after;
};

// The files a round cuts, by index: the first bytes of its true content each keeps, or none for no
// local copy at all. In place, a file keeps what it carries besides its bytes (the record of the
// revision it holds, as a run left it); afresh, it is a new file of those bytes.
struct Cuts {
  enum class Mode { in_place, afresh } mode = Mode::afresh;
  std::map<std::size_t, std::optional<std::uint64_t>> keep;
};

// Cuts the files and tells the ledger that their bytes are gone on purpose.
inline void cut_files(const std::filesystem::path& save, const std::vector<RepoFile>& files, Ledger& ledger,
                      const Cuts& cuts) {
  for (const auto& [f, keep] : cuts.keep) {
    const std::filesystem::path local = save / files.at(f).rel;
    if (keep && cuts.mode == Cuts::Mode::in_place) {
      std::filesystem::resize_file(local, *keep);
    } else {
      std::filesystem::remove(local);
      if (keep) write_file(local, files[f].content.substr(0, *keep));
    }
    ledger.forget(f);
  }
}

// A run without the round's faults after which every file must be identical. False when it did
// not end or failed.
inline bool run_identical(const std::filesystem::path& save, const std::vector<RepoFile>& files, Ledger& ledger,
                          const RunUnder& run, const std::string& when) {
  auto clean = run("");
  if (!clean) return false;
  if (clean->status != 0) {
    ADD_FAILURE() << when << ": status " << clean->status << ": " << clean->err;
    return false;
  }
  ledger.expect_identical(save, files, when);
  return true;
}

// One round: the files are cut, a run under `faults` must end with status 0, every file is checked,
// `expect` looks at that run, and a clean run must then leave every file identical. False when a
// run did not end or failed.
inline bool cut_run_check_rerun(const std::filesystem::path& save, const std::vector<RepoFile>& files, Ledger& ledger,
                                const Cuts& cuts, const std::string& faults, const RunUnder& run,
                                const std::string& when,
                                const std::function<void(const Outcome&, const RoundLengths&)>& expect = {}) {
  cut_files(save, files, ledger, cuts);
  RoundLengths lengths;
  if (!cuts.keep.empty()) lengths.before = ledger.check(save, files, when + ", cut");
  auto faulted = run(faults);
  if (!faulted) return false;
  if (faulted->status != 0) {
    ADD_FAILURE() << when << ": status " << faulted->status << ": " << faulted->err;
    return false;
  }
  lengths.after = ledger.check(save, files, when);
  if (expect) expect(*faulted, lengths);
  return run_identical(save, files, ledger, run, when + ", clean rerun");
}

}  // namespace quillmoor::testing
