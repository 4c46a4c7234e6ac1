// Interruptions and hub faults at random moments, over and over: every file must end byte-identical,
// no file may ever hold a byte that is not the file's own, and no correct byte on disk may be lost.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "soak_fixture.h"

namespace quillmoor::testing {

using namespace std::chrono_literals;

TEST_F(Soak, KilledAtRandomMomentsEndsIdentical) {
  const fs::path save = scratch_ / "save";
  const std::size_t first_small = 4;  // small/s1.txt: a run of small files, never partial on disk
  std::map<std::string, int> phases;
  int kills = 0;
  std::string last_out;
  // Kill moments: the first three within a slowly served listing, before any cache exists; then in
  // turn a random delay within the work left, right after a file's announcement, and soon after a
  // partial file starts to grow.
  control("reset&only=/models/org/model&rate=3000");
  constexpr std::uint64_t rate = 1'500'000;  // a whole run lasts about two seconds
  std::uint64_t total = 0;
  for (const auto& f : files_) total += f.content.size();
  // Runs that finish before their kill do not count: 20 real interruptions, within a generous cap.
  for (int i = 0; kills < 20 && i < 60; ++i) {
    if (i == 3) control("reset&rate=" + std::to_string(rate));
    const std::string when = "kill " + std::to_string(i);
    {
      Program program(args("save"), scratch_.string(), env_, scratch_.string());
      ++runs_;
      const auto start = std::chrono::steady_clock::now();
      if (i < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 200)));
      } else if (i % 3 == 2) {
        auto growing = [&] {
          const std::string out = program.out();
          const std::size_t n = count_of(out, announce);
          if (count_of(out, "done\n") >= files_.size()) return true;  // the run is over
          if (n == 0) return false;
          std::error_code error;
          const std::uint64_t now = fs::file_size(save / files_[n - 1].rel, error);
          const std::uint64_t had = n - 1 < ledger_.known.size() ? ledger_.known[n - 1] : 0;
          return !error && now > had && now < files_[n - 1].content.size();
        };
        while (!growing() && std::chrono::steady_clock::now() - start < 60s) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 30)));
      } else if (i % 3 == 1) {
        // Its probe and request are in flight.
        const std::size_t target = uniform(0, 1) ? first_small : uniform(0, files_.size() - 1);
        while (count_of(program.out(), announce) <= target && count_of(program.out(), "done\n") < files_.size() &&
               std::chrono::steady_clock::now() - start < 60s)
          std::this_thread::sleep_for(200us);
        std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 3000)));
      } else {
        std::uint64_t left = total;
        for (auto n : ledger_.known) left -= n;
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(50, 150 + left * 1000 / rate)));
      }
      program.kill(SIGKILL);
      const Outcome outcome = program.wait();
      last_out = outcome.out;
      if (outcome.status == 0) {
        // The run finished before the kill: start the files over so later kills still interrupt.
        ledger_.expect_identical(save, files_, when);
        for (std::size_t f = 0; f < files_.size(); ++f) {
          fs::remove(save / files_[f].rel);
          ledger_.forget(f);
        }
        phases["finished"]++;
        continue;
      }
      ASSERT_EQ(outcome.status, -SIGKILL) << when << ": " << outcome.err;
      ++kills;
    }
    const std::vector<std::uint64_t> before = ledger_.known;
    const auto lengths = ledger_.check(save, files_, when);
    // The phase is that of the file the run had reached: the last one it announced.
    const std::size_t announced = count_of(last_out, announce);
    std::string phase = "listing";
    if (fs::exists(cache_of("save"))) {
      expect_cache_intact("save", when);  // written whole or not at all
      phase = "start-up";
      if (announced > 0) {
        const std::size_t f = announced - 1;
        const bool grew = lengths[f] > (f < before.size() ? before[f] : 0);
        phase = grew && lengths[f] < files_[f].content.size() ? "mid-file" : "between files";
      }
    }
    phases[phase]++;
  }
  EXPECT_EQ(kills, 20);
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "final run"));
  expect_cache_intact("save", "final run");
  std::cout << "soak kill phases:";
  for (const auto& [phase, n] : phases) std::cout << " " << phase << " " << n << ";";
  std::cout << std::endl;
  for (const char* phase : {"listing", "between files", "mid-file"})
    EXPECT_GE(phases[phase], 1) << "no kill landed in phase " << phase << " (seed " << seed_ << ")";
  summary("sigkill", kills);
}

// The hub cuts a listing, then `rounds` file bodies at random offsets; reruns must continue each
// file from exactly the bytes that arrived.
void Soak::cut_soak(const std::string& scenario, int rounds) {
  const fs::path save = scratch_ / "save";
  // A listing cut short is a fatal stop and never becomes a cache.
  const std::size_t listing_body = listing_document().size();
  arm_cut("/models/org/model", uniform(0, listing_body - 1));
  auto cut_listing = run("save");
  EXPECT_EQ(cut_listing.status, 101);
  EXPECT_FALSE(fs::exists(cache_of("save")));
  ledger_.check(save, files_, "cut listing");
  int faults = 1;

  for (int i = 0; i < rounds; ++i) {
    std::size_t f;
    do f = uniform(0, files_.size() - 1);
    while (files_[f].content.empty());
    const std::string when = "cut " + std::to_string(i) + " of " + files_[f].rel;
    const fs::path local = save / files_[f].rel;
    std::error_code absent;
    std::uint64_t before = fs::file_size(local, absent);
    if (absent) before = 0;
    if (before == files_[f].content.size()) {  // complete: fetch it again from nothing
      fs::remove(local);
      ledger_.forget(f);
      before = 0;
    }
    const std::uint64_t cut = uniform(0, files_[f].content.size() - before - 1);
    arm_cut("/org/model/" + files_[f].rel, cut);
    ++faults;
    auto outcome = run("save");
    ASSERT_EQ(outcome.status, 0) << when << ": " << outcome.err;
    EXPECT_EQ(count_of(outcome.out, "\"网络错误\""), 1u) << when << ": " << outcome.out;
    const auto lengths = ledger_.check(save, files_, when);
    // Every byte that arrived before the cut is kept, and nothing more.
    EXPECT_EQ(lengths[f], before + cut) << when;
  }
  disarm();
  auto last = run("save");
  ASSERT_EQ(last.status, 0) << last.err;
  ledger_.expect_identical(save, files_, "final run");
  expect_cache_intact("save", "final run");
  summary(scenario, faults);
}

TEST_F(Soak, CutBodiesResumeExactly) { cut_soak("cut", 20); }

TEST_F(Soak, CutTlsBodiesResumeExactly) {
  use_tls();
  cut_soak("cut over TLS", 8);
}

TEST_F(Soak, ForeignAnswersToRangesNeverReachTheFiles) {
  const fs::path save = scratch_ / "save";
  // The cache, so that only file requests meet the faults.
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "first run"));
  enum Expect { whole, prefix, untouched };  // every file after the faulted run
  struct Case {
    const char* name;
    std::string faults;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"whole body for a range", "ignore-range", whole},
      {"whole body for a range, cut", "ignore-range&cut=" + std::to_string(uniform(0, 400'000)), prefix},
      {"no range support declared", "no-accept-ranges", whole},
      {"no range support declared, whole body cut",
       "no-accept-ranges&ignore-range&cut=" + std::to_string(uniform(0, 400'000)), prefix},
      {"416 for a satisfiable range", "get-status=416", untouched},
      {"HTML error page", "get-status=500", untouched},
      {"HTML error page for the size probe", "head-status=500", untouched},
      // The ranged answer then states the size.
      {"size probe without a length", "head-no-length", whole},
      {"size probe without a length, cut", "head-no-length&cut=" + std::to_string(uniform(0, 400'000)), prefix},
      {"size probe and whole answers without a length", "head-no-length&ignore-range&no-length=chunked", whole},
      // Every size an answer states disagrees with such a probe's.
      {"size probe of another size", "head-length=1", untouched},
      {"redirected requests", "redirects=3&redirect-status=307", whole},
  };
  int faults = 0;
  for (const auto& c : cases) {
    // Random correct prefixes, as left by earlier interrupted runs; some absent, some empty, some whole.
    Cuts cuts;
    for (std::size_t f = 0; f < files_.size(); ++f) {
      const std::uint64_t size = files_[f].content.size();
      const std::uint64_t keep = uniform(0, 3) == 0 ? size : uniform(0, size);
      cuts.keep[f] = keep > 0 || uniform(0, 1) ? std::optional(keep) : std::nullopt;
    }
    ++faults;
    cut_run_check_rerun(save, files_, ledger_, cuts, c.faults, under_faults("save"), c.name,
                        [&](const Outcome&, const RoundLengths& lengths) {
                          if (c.expect == whole) ledger_.expect_identical(save, files_, c.name);
                          if (c.expect == untouched) {
                            EXPECT_EQ(lengths.after, lengths.before) << c.name;
                          }
                        });
  }
  summary("foreign answers", faults);
}

TEST_F(Soak, FullDiskKeepsWrittenBytesAndResumesWhenFreed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path disk = scratch_ / "disk";
  fs::create_directories(disk);
  constexpr std::uint64_t disk_size = 8 << 20;
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted_ = disk;
  // Leave room for about half of the repository, so the disk fills up within a large file.
  std::uint64_t total = 0;
  for (const auto& f : files_) total += f.content.size();
  const fs::path filler = disk / "filler";
  write_file(filler, std::string(disk_size - total / 2 - uniform(0, 200'000), '\0'));
  const fs::path save = disk / "save";

  auto full = run("disk/save");
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_GE(count_of(full.out, "\"文件写入失败\""), 1u) << full.out;
  const auto lengths = ledger_.check(save, files_, "disk full");
  std::uint64_t on_disk = 0;
  for (auto n : lengths) on_disk += n;
  EXPECT_GT(on_disk, 0u);
  EXPECT_LT(on_disk, total);

  fs::remove(filler);
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("disk/save"), "space freed"));
  summary("disk full", 1);
}

TEST_F(Soak, StalledHubWaitsUntilInterruptedAndKeepsBytes) {
  const fs::path save = scratch_ / "save";
  const std::size_t big = 2;  // weights/a.bin
  const fs::path local = save / files_[big].rel;
  const std::string only = "only=/org/model/" + files_[big].rel;
  const std::uint64_t cut = uniform(1, files_[big].content.size() / 2);
  control("reset&count=1&cut=" + std::to_string(cut) + "&" + only);
  ASSERT_EQ(run("save").status, 0);
  ledger_.check(save, files_, "cut before the stall");
  ASSERT_EQ(fs::file_size(local), cut);
  int faults = 1;

  // Without timeouts the program waits on a silent hub for as long as it takes.
  control("reset&count=1&stall&" + only);
  ++faults;
  {
    const std::size_t requests_before = hub_log_lines(log_).size();
    Program program(args("save"), scratch_.string(), env_, scratch_.string());
    ++runs_;
    const auto start = std::chrono::steady_clock::now();
    auto stalled = [&] {
      auto log = hub_log_lines(log_);
      for (std::size_t i = requests_before; i < log.size(); ++i)
        if (log[i].find("/org/model/" + files_[big].rel) != std::string::npos) return true;
      return false;
    };
    while (!stalled() && std::chrono::steady_clock::now() - start < 60s) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(stalled());
    std::this_thread::sleep_for(300ms);  // still waiting, with nothing printed for the file
    const std::string out = program.out();
    EXPECT_EQ(out.substr(out.rfind(std::string(announce))), std::string(announce) + "\"save/weights/a.bin\"\n");
    program.kill(SIGINT);
    EXPECT_EQ(program.wait().status, -SIGINT);
  }
  ledger_.check(save, files_, "interrupted in the stall");
  EXPECT_EQ(fs::file_size(local), cut);

  // Interrupted again while the body comes in slowly.
  control("reset&rate=200000&" + only);
  ++faults;
  {
    Program program(args("save"), scratch_.string(), env_, scratch_.string());
    ++runs_;
    const auto start = std::chrono::steady_clock::now();
    std::error_code error;
    while (fs::file_size(local, error) < cut + 100'000 && std::chrono::steady_clock::now() - start < 60s)
      std::this_thread::sleep_for(5ms);
    program.kill(SIGINT);
    EXPECT_EQ(program.wait().status, -SIGINT);
  }
  const auto lengths = ledger_.check(save, files_, "interrupted in a slow body");
  EXPECT_GE(lengths[big], cut + 100'000);
  EXPECT_LT(lengths[big], files_[big].content.size());

  const std::uint64_t resume_at = lengths[big];
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "final run"));
  bool resumed = false;
  for (const auto& line : hub_log_lines(log_))
    resumed |= line.find("range: bytes=" + std::to_string(resume_at) + "-") != std::string::npos;
  EXPECT_TRUE(resumed) << "the last run did not continue from byte " << resume_at;
  summary("stall", faults);
}

TEST_F(Soak, MangledCacheAndListingsNeverCrashOrEscape) {
  const fs::path save = scratch_ / "save";
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "first run"));
  const std::string cache = read_file(cache_of("save"));
  const std::string listing = listing_document();
  fs::create_directories(scratch_ / "fresh");

  // Whatever the damage: a result or a fatal stop, never a crash, and nothing written beside the
  // save directory; a file that keeps a listed name holds that file's bytes only.
  auto run_mangled = [&](const std::string& dir, const std::string& when) {
    std::vector<std::string> before = tree_of(scratch_);
    auto outcome = run(dir);
    EXPECT_TRUE(outcome.status == 0 || outcome.status == 101) << when << ": status " << outcome.status << "\n"
                                                               << outcome.err;
    for (const auto& p : tree_of(scratch_)) {
      if (std::binary_search(before.begin(), before.end(), p)) continue;
      const std::string top = (scratch_ / dir).string();
      const bool inside = p == top || p.rfind(top + "/", 0) == 0;
      const bool own_output = p == (scratch_ / "stdout").string() || p == (scratch_ / "stderr").string();
      EXPECT_TRUE(inside || own_output) << when << ": wrote " << p;
    }
  };

  int faults = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string when = "mangled cache " + std::to_string(i);
    write_file(cache_of("save"), mangle(cache, random_));
    ++faults;
    run_mangled("save", when);
    ledger_.check(save, files_, when);
  }
  for (int i = 0; i < 10; ++i) {
    const std::string when = "mangled listing " + std::to_string(i);
    write_file(repo_ / ".listing.json", mangle(listing, random_));
    ++faults;
    const std::string dir = "fresh/" + std::to_string(i);
    run_mangled(dir, when);
    Ledger fresh;
    fresh.check(scratch_ / dir, files_, when);
  }
  fs::remove(repo_ / ".listing.json");
  fs::remove(cache_of("save"));
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "clean rerun"));
  expect_cache_intact("save", "clean rerun");
  summary("mangled inputs", faults);
}

// Two runs into one save directory at once: each file is written by one of them at a time, the
// other is refused it and goes on, and nothing either reports done is anything but the file.
TEST_F(Soak, ConcurrentRunsNeverInterleave) {
  const fs::path save = scratch_ / "save";
  // Slow bodies, so that the runs meet inside the large files.
  const std::string slow = "rate=" + std::to_string(uniform(1'000'000, 2'500'000));
  control("reset&" + slow);
  int refused = 0, faults = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string when = "round " + std::to_string(round);
    if (round > 0) {
      // Start again from random correct prefixes, as left by earlier interrupted runs.
      Cuts cuts;
      for (std::size_t f = 0; f < files_.size(); ++f) cuts.keep[f] = uniform(0, files_[f].content.size());
      cut_files(save, files_, ledger_, cuts);
    }
    ++faults;
    std::vector<std::string> outs;
    {
      fs::create_directories(scratch_ / "first");
      fs::create_directories(scratch_ / "second");
      Program first(args("save"), (scratch_ / "first").string(), env_, scratch_.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 300)));
      Program second(args("save"), (scratch_ / "second").string(), env_, scratch_.string());
      runs_ += 2;
      for (Program* program : {&first, &second}) {
        auto outcome = program->wait_for(120s);
        ASSERT_TRUE(outcome) << when << ": a run did not end";
        ASSERT_EQ(outcome->status, 0) << when << ": " << outcome->err;
        outs.push_back(outcome->out);
      }
    }
    ledger_.check(save, files_, when);
    for (const std::string& out : outs) {
      const auto outcomes = outcomes_of(out);
      ASSERT_EQ(outcomes.size(), files_.size()) << when << ": " << out;
      for (std::size_t f = 0; f < files_.size(); ++f) {
        // A file the other run holds, or changed since this one looked, is refused; no other failure.
        if (outcomes[f] == "\"打开文件失败\"") {
          ++refused;
          continue;
        }
        EXPECT_EQ(outcomes[f], "done") << when << ": " << files_[f].rel;
        EXPECT_EQ(read_file((save / files_[f].rel).string()), files_[f].content)
            << when << ": " << files_[f].rel << " reported done but is not the file";
      }
    }
    // A rerun completes what the lock refused.
    ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save", slow), when + ", rerun"));
  }
  EXPECT_GE(refused, 1) << "the runs never met on a file (seed " << seed_ << ")";
  summary("concurrent runs", faults);
}

// A partial file whose remote file is republished before the next run: that run fetches the new
// revision from byte 0 in place of the old bytes, also when it breaks off in turn.
TEST_F(Soak, RevisionChangedBeforeAResumeStartsTheFileOver) {
  const fs::path save = scratch_ / "save";
  // The cache, so that only file requests meet the faults.
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "first run"));
  struct Case {
    const char* name;
    std::string faults;  // throughout
    bool same_size;
    bool new_date;    // the new revision's modification time moved on
    bool cut_again;   // the run after the republication breaks off too
  };
  const Case cases[] = {
      {"same size, another ETag", "", true, false, false},
      {"another size", "", false, false, false},
      {"same size, another ETag, broken off again", "", true, false, true},
      {"another size, broken off again", "", false, false, true},
      {"same size, no ETags, another date", "no-etag", true, true, false},
  };
  int faults = 0;
  for (const auto& c : cases) {
    const std::size_t f = uniform(0, 1) ? 2 : 3;  // weights/a.bin or weights/b.bin
    const fs::path local = save / files_[f].rel;
    const std::string target = "/org/model/" + files_[f].rel;
    const std::uint64_t cut = uniform(1, files_[f].content.size() - 1);
    fs::remove(local);
    control("reset&" + c.faults + "&only=" + target + "&cut=" + std::to_string(cut));
    ++faults;
    ASSERT_EQ(run("save").status, 0) << c.name;
    ledger_.forget(f);
    ledger_.check(save, files_, c.name);
    ASSERT_EQ(fs::file_size(local), cut) << c.name;

    const std::size_t size = c.same_size ? files_[f].content.size() : uniform(1000, 1'500'000);
    files_[f].content = bytes_of(size, static_cast<unsigned>(random_()));
    ledger_.forget(f);  // the old revision's bytes are worth nothing now
    write_file(repo_ / files_[f].rel, files_[f].content);
    if (c.new_date) fs::last_write_time(repo_ / files_[f].rel, fs::last_write_time(repo_ / files_[f].rel) + 1h);
    const std::size_t logged = hub_log_lines(log_).size();
    const std::uint64_t cut_again = uniform(1, size - 1);
    ++faults;
    // The local file stays as the cut left it; the check finds only bytes of the new revision.
    cut_run_check_rerun(save, files_, ledger_, {}, c.cut_again ? "only=" + target + "&cut=" + std::to_string(cut_again) : "",
                        under_faults("save", c.faults), c.name, [&](const Outcome&, const RoundLengths& lengths) {
                          EXPECT_EQ(lengths.after[f], c.cut_again ? cut_again : size) << c.name;
                          bool from_zero = false;
                          const auto log = hub_log_lines(log_);
                          for (std::size_t i = logged; i < log.size(); ++i)
                            from_zero |= log[i].starts_with("GET " + target + "?") &&
                                         log[i].find("range: bytes=0-") != std::string::npos;
                          EXPECT_TRUE(from_zero) << c.name << ": the new revision was not asked for from byte 0";
                        });
  }
  summary("revision change", faults);
}

// Bodies that never end: the file never grows past the remote size, the run goes on at once, and
// what the answer added is taken back.
TEST_F(Soak, EndlessBodyNeverGrowsTheFile) {
  const fs::path save = scratch_ / "save";
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "first run"));
  struct Case {
    const char* name;
    std::string faults;
  };
  const Case cases[] = {
      {"partial answer, closed never", "endless=close"},
      {"partial answer, chunked", "endless=chunked"},
      {"whole answer, closed never", "endless=close&ignore-range"},
      {"whole answer, chunked", "endless=chunked&ignore-range"},
  };
  int faults = 0;
  for (const auto& c : cases) {
    std::size_t f;
    do f = uniform(0, files_.size() - 1);
    while (files_[f].content.empty() || files_[f].content.size() > 400'000);
    const std::uint64_t before = uniform(0, files_[f].content.size() - 1);
    ++faults;
    // Slowly, so that an unbounded file grows by megabytes, not gigabytes, until the watchdog.
    const bool ended = cut_run_check_rerun(
        save, files_, ledger_, {Cuts::Mode::in_place, {{f, before}}},
        "rate=1000000&only=/org/model/" + files_[f].rel + "&" + c.faults, under_faults("save", "", true), c.name,
        [&](const Outcome& outcome, const RoundLengths& lengths) {
          const auto outcomes = outcomes_of(outcome.out);
          ASSERT_EQ(outcomes.size(), files_.size()) << c.name;
          EXPECT_EQ(outcomes[f], "\"网络错误\"") << c.name << ": " << files_[f].rel;
          EXPECT_EQ(lengths.after[f], before) << c.name << ": " << files_[f].rel;
        });
    if (!ended) break;
  }
  summary("endless bodies", faults);
}

// A shared, world-writable save directory with links planted where an earlier version put its
// temporary cache file (named after the process id): nothing outside the save directory changes.
TEST_F(Soak, LinksPlantedAtTheTemporaryCacheNameLeadNowhere) {
  const fs::path outside = scratch_ / "outside";
  write_file(outside / "victim", "belongs to someone else");
  struct Case {
    const char* name;
    fs::path target;
  };
  const Case cases[] = {{"link to a file", outside / "victim"}, {"dangling link", outside / "created"}};
  int faults = 0;
  for (const auto& c : cases) {
    const std::string dir = std::string("shared-") + (c.target.filename() == "victim" ? "1" : "2");
    const fs::path save = scratch_ / dir;
    fs::create_directories(save);
    fs::permissions(save, fs::perms::all | fs::perms::sticky_bit);
    const std::string cache = cache_of(dir);
    const std::string target = c.target.string();
    const std::vector<std::string> outside_before = tree_of(outside);
    ++faults;
    ++runs_;
    // Planted by the child itself, under the process id the program then runs with.
    Program program(args(dir), scratch_.string(), env_, scratch_.string(), [&] {
      char name[4096];
      std::snprintf(name, sizeof name, "%s.tmp.%d", cache.c_str(), static_cast<int>(::getpid()));
      if (::symlink(target.c_str(), name) != 0) ::_exit(126);
    });
    auto outcome = program.wait_for(60s);
    ASSERT_TRUE(outcome) << c.name << ": the run did not end";
    ASSERT_EQ(outcome->status, 0) << c.name << ": " << outcome->err;
    EXPECT_EQ(read_file((outside / "victim").string()), "belongs to someone else") << c.name;
    EXPECT_EQ(tree_of(outside), outside_before) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache))) << c.name << ": the cache is no plain file";
    expect_cache_intact(dir, c.name);
    Ledger ledger;
    ledger.expect_identical(save, files_, c.name);
    ledger_.verified += ledger.verified;
    // Beside the cache: the planted link and nothing else of the program's own.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(save))
      if (e.path().filename().string().find(".cache.") != std::string::npos) beside.push_back(e.path().string());
    EXPECT_EQ(beside.size(), 1u) << c.name;
    for (const auto& path : beside) EXPECT_TRUE(fs::is_symlink(path)) << c.name << ": " << path;
  }
  summary("planted links", faults);
}

// A FIFO where the cache or a file belongs would hold the run for ever: it is refused at once.
TEST_F(Soak, FifoAtTheCachePathStopsTheRunAtOnce) {
  const fs::path save = scratch_ / "save";
  fs::create_directories(save);
  ASSERT_EQ(::mkfifo(cache_of("save").c_str(), 0600), 0);
  auto stopped = run_watched("save", "FIFO at the cache path");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 101) << stopped->err;
  EXPECT_NE(stopped->err.find("读取缓存文件失败"), std::string::npos) << stopped->err;
  EXPECT_NE(stopped->err.find("not a regular file"), std::string::npos) << stopped->err;
  EXPECT_TRUE(fs::is_fifo(cache_of("save")));
  fs::remove(cache_of("save"));
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "FIFO removed"));
  summary("FIFO cache", 1);
}

TEST_F(Soak, FifosAtFilePathsAreRefusedAtOnce) {
  const fs::path save = scratch_ / "save";
  int faults = 0;
  // FIFOs at two files' paths, one of them the empty file, whose size a FIFO shares.
  std::size_t f;
  do f = uniform(0, files_.size() - 1);
  while (files_[f].content.empty());
  const std::size_t empty = 7;  // small/empty.txt
  for (std::size_t i : {f, empty}) {
    fs::create_directories((save / files_[i].rel).parent_path());
    ASSERT_EQ(::mkfifo((save / files_[i].rel).c_str(), 0600), 0);
  }
  ++faults;
  auto outcome = run_watched("save", "FIFOs at file paths");
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->status, 0) << outcome->err;
  const auto outcomes = outcomes_of(outcome->out);
  ASSERT_EQ(outcomes.size(), files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (i == f || i == empty) {
      EXPECT_EQ(outcomes[i], "\"打开文件失败\"") << files_[i].rel;
      EXPECT_TRUE(fs::is_fifo(save / files_[i].rel)) << files_[i].rel;
      fs::remove(save / files_[i].rel);
    } else {
      EXPECT_EQ(outcomes[i], "done") << files_[i].rel;
    }
  }
  ASSERT_TRUE(run_identical(save, files_, ledger_, under_faults("save"), "FIFOs removed"));
  summary("FIFOs", faults);
}

}  // namespace quillmoor::testing
