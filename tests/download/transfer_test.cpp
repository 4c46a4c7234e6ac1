#include "download/transfer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/record_file.h"
#include "download/revision_record.h"
#include "http/connector.h"
#include "support/attributes.h"
#include "support/files.h"
#include "support/hub_process.h"
#include "support/scratch_dir.h"
#include "support/script_server.h"
#include "url/url.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::header_value;
using quillmoor::testing::HubProcess;
using quillmoor::testing::hub_control;
using quillmoor::testing::hub_log_lines;
using quillmoor::testing::hub_request;
using quillmoor::testing::ScratchDir;
using quillmoor::testing::snapshot_of;
using quillmoor::testing::write_file;
using http::testing::Reply;
using http::testing::ScriptServer;

const std::string user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/103.0.0.0 Safari/537.36 quillmoor/0.1.0";
const std::string start_text = "开始下载文件： ";
const std::string skip_line = "文件已经存在，无需下载\n";

// Bytes that differ from position to position, so a misplaced piece shows.
std::string sample(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records `validators` beside the local file, as a run that wrote it would have.
void write_record(const fs::path& path, const Revision& revision) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_TRUE(write_revision_attribute(fd, revision));
  ::close(fd);
}

// The record the local file holds.
Record record_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Record record = read_revision_record(fd);
  ::close(fd);
  return record;
}

// An openat2 that the kernel does not have, as before Linux 5.6 or behind some filters.
long no_openat2(int, const char*, open_how*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

struct Ran {
  std::optional<std::string> result;  // the failure text, none when done
  std::string out;                    // what went to standard output
  std::string cause;                  // for a failure: the file and what happened to it
};

// Runs one transfer to the end, with standard output caught in a file; local paths are resolved
// beneath the save directory through `openat2`, and records kept through `attributes`.
Ran transfer(const std::string& address, const std::string& save_dir,
             const os::AttributeCalls& attributes = os::system_attributes, os::Openat2 openat2 = os::kernel_openat2) {
  auto parsed = url::parse(address);
  if (!parsed) throw std::runtime_error("bad test address " + address);
  std::fflush(stdout);
  std::FILE* caught = std::tmpfile();
  int saved = ::dup(1);
  ::dup2(::fileno(caught), 1);
  const SaveDir save(save_dir, SaveDir::Confinement::none, openat2);
  Records records(save, "c-index.cache", attributes);
  boost::asio::io_context context;
  // As the run makes it for one file.
  http::Connector connector;
  connector.expect(2);
  auto future = boost::asio::co_spawn(context, download_file(connector, *parsed, save, records, "[1/1]"),
                                      boost::asio::use_future);
  context.run();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  Ran ran;
  std::rewind(caught);
  for (int c; (c = std::fgetc(caught)) != EOF;) ran.out += static_cast<char>(c);
  std::fclose(caught);
  auto ended = future.get();
  if (!ended) throw std::runtime_error("stopped: " + ended.error().words + ": " + ended.error().cause);
  if (ended->outcome != Outcome::done) ran.result = std::string(failure_text(ended->outcome));
  ran.cause = ended->cause;
  return ran;
}

std::string start_line(const std::string& local) { return start_text + "\"" + local + "\"\n"; }

// A fresh directory for the hub's tree and the save directory, removed afterwards.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    save_ = (dir_ / "save").string();
    log_ = (dir_ / "hub.log").string();
    fs::create_directories(root_ / "org" / "name");
    fs::create_directories(save_);
  }

  HubProcess& hub() {
    if (!hub_) hub_ = std::make_unique<HubProcess>(std::vector<std::string>{"--root", root_.string(), "--log", log_});
    return *hub_;
  }
  std::string address(const std::string& rel) { return hub().url("/org/name/" + rel + "?download=true"); }

  // The file requests the hub saw since the last call: method, target, and the range if any.
  std::vector<std::string> requests() {
    auto lines = hub_log_lines(log_);
    std::vector<std::string> seen;
    for (std::size_t i = seen_; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.find(" /__control") != std::string::npos) continue;
      std::string summary = line.substr(0, line.find(" | "));
      auto range = line.find(" | range: ");
      if (range != std::string::npos) summary += " " + line.substr(range + 10, line.find(" | ", range + 3) - range - 10);
      seen.push_back(summary);
    }
    seen_ = lines.size();
    return seen;
  }

  // Declared before the hub, which serves from it, so that the hub stops first.
  ScratchDir scratch_dir_{"transfer_"};
  fs::path dir_ = scratch_dir_.path(), root_;
  std::string save_, log_;
  std::unique_ptr<HubProcess> hub_;
  std::size_t seen_ = 0;
};

TEST_F(TransferTest, FetchesMissingAndPartialFilesToExactCopies) {
  const std::string remote = sample(300'000);
  write_file(root_ / "org/name/w.bin", remote);
  const std::string target = "/org/name/w.bin?download=true";
  const std::string longer = sample(300'100).substr(50);  // other bytes throughout
  struct Case {
    std::string name;
    std::string faults;               // hub control query, empty for none
    std::optional<std::string> local;  // the local file before
    std::string range;                 // asked for
  };
  const Case cases[] = {
      {"no local file", "", std::nullopt, "bytes=0-"},
      {"empty local file", "", "", "bytes=0-"},
      {"partial, ranges declared", "", remote.substr(0, 70'001), "bytes=70001-"},
      // The hub still answers 206: the rest belongs behind the local bytes, not at byte 0.
      {"partial, ranges not declared", "no-accept-ranges", remote.substr(0, 70'001), "bytes=70001-"},
      // The whole file in a 200 is written from byte 0, never appended.
      {"partial, range ignored", "ignore-range", remote.substr(0, 70'001), "bytes=70001-"},
      // Longer than the remote file: fetched again whole, over the old bytes, and cut to size.
      {"longer local file", "", longer, "bytes=0-"},
      {"longer local file, range ignored", "ignore-range", longer, "bytes=0-"},
      {"longer local file, ranges not declared", "no-accept-ranges", longer, "bytes=0-"},
      // A probe without a length (Apache's for empty files, Varnish's for a file it is still
      // fetching): the ranged answer gives the size.
      {"no local file, probe without a length", "head-no-length", std::nullopt, "bytes=0-"},
      {"empty local file, probe without a length", "head-no-length", "", "bytes=0-"},
      {"partial, probe without a length", "head-no-length", remote.substr(0, 70'001), "bytes=70001-"},
      {"partial, probe without a length, range ignored", "head-no-length&ignore-range", remote.substr(0, 70'001),
       "bytes=70001-"},
      {"longer local file, probe without a length, range ignored", "head-no-length&ignore-range", longer,
       "bytes=300050-"},
      {"partial, probe without a length, rest of undeclared length", "head-no-length&no-length",
       remote.substr(0, 70'001), "bytes=70001-"},
      // Nothing but its clean end says how long the whole answer is.
      {"no local file, probe and whole answer without a length", "head-no-length&ignore-range&no-length",
       std::nullopt, "bytes=0-"},
      {"partial, probe and chunked whole answer without a length",
       "head-no-length&ignore-range&no-length=chunked", remote.substr(0, 70'001), "bytes=70001-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path local = fs::path(save_) / "w.bin";
    fs::remove(local);
    if (c.local) write_file(local, *c.local);
    ASSERT_TRUE(hub_control(hub().port(), "reset" + (c.faults.empty() ? "" : "&" + c.faults)));
    requests();

    Ran o = transfer(address("w.bin"), save_);
    EXPECT_EQ(o.result, std::nullopt);
    EXPECT_EQ(o.out, start_line(save_ + "/w.bin"));
    EXPECT_TRUE(read_file(local) == remote) << "local file differs from the remote one";
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD " + target, "GET " + target + " " + c.range}));
  }
}

TEST_F(TransferTest, SendsTheUserAgentOnBothRequests) {
  write_file(root_ / "org/name/a.bin", "abc");
  ASSERT_EQ(transfer(address("a.bin"), save_).result, std::nullopt);
  auto lines = hub_log_lines(log_);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_NE(line.find(" | user-agent: " + user_agent), std::string::npos) << line;
}

TEST_F(TransferTest, SkipsCompleteFileAfterOneProbe) {
  write_file(root_ / "org/name/sub/c.bin", sample(5000));
  const std::string same_size(5000, 'z');  // the length alone decides
  write_file(fs::path(save_) / "sub/c.bin", same_size);
  // Whatever its record says: a complete file costs no more than the probe.
  write_record(fs::path(save_) / "sub/c.bin", revision_of(5000, {"\"another revision\"", std::nullopt}));

  Ran o = transfer(address("sub/c.bin"), save_);
  EXPECT_EQ(o.result, std::nullopt);
  EXPECT_EQ(o.out, start_line(save_ + "/sub/c.bin") + skip_line);
  EXPECT_EQ(read_file(fs::path(save_) / "sub/c.bin"), same_size);
  EXPECT_EQ(requests(), std::vector<std::string>{"HEAD /org/name/sub/c.bin?download=true"});
}

TEST_F(TransferTest, EmptyRemoteFileIsCreatedOrCutToNothing) {
  // The hub refuses every range of an empty file with 416 "bytes */0"; Apache answers its HEAD
  // without a length, and some servers its GET with a 200 of length 0.
  write_file(root_ / "org/name/empty.txt", "");
  for (const std::string faults : {"", "head-no-length", "head-no-length&ignore-range"}) {
    for (std::optional<std::string> before : {std::optional<std::string>(), std::optional<std::string>("old")}) {
      SCOPED_TRACE(faults + (before ? ", over a file" : ""));
      ASSERT_TRUE(hub_control(hub().port(), "reset&" + faults));
      fs::path local = fs::path(save_) / "empty.txt";
      if (before) write_file(local, *before);
      Ran o = transfer(address("empty.txt"), save_);
      EXPECT_EQ(o.result, std::nullopt) << o.cause;
      EXPECT_EQ(read_file(local), "");
      fs::remove(local);
    }
  }
  // An empty local file is complete.
  ASSERT_TRUE(hub_control(hub().port(), "reset"));
  write_file(fs::path(save_) / "empty.txt", "");
  EXPECT_EQ(transfer(address("empty.txt"), save_).out, start_line(save_ + "/empty.txt") + skip_line);
}

// Without a length from the probe the skip test takes the size the ranged answer states: a 416's
// "*/N", or a whole answer's Content-Length.
TEST_F(TransferTest, CompleteFileIsSkippedOnTheSizeTheAnswerStates) {
  const std::string remote = sample(5000);
  write_file(root_ / "org/name/c.bin", remote);
  const fs::path local = fs::path(save_) / "c.bin";
  write_file(local, remote);
  for (const std::string faults : {"head-no-length", "head-no-length&ignore-range"}) {
    SCOPED_TRACE(faults);
    ASSERT_TRUE(hub_control(hub().port(), "reset&" + faults));
    requests();
    Ran o = transfer(address("c.bin"), save_);
    EXPECT_EQ(o.result, std::nullopt) << o.cause;
    EXPECT_EQ(o.out, start_line(save_ + "/c.bin") + skip_line);
    EXPECT_TRUE(read_file(local) == remote);
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /org/name/c.bin?download=true",
                                                    "GET /org/name/c.bin?download=true bytes=5000-"}));
  }
}

TEST_F(TransferTest, BrokenBodyKeepsItsBytesAndTheNextCallCompletesTheFile) {
  const std::string remote = sample(200'000);
  write_file(root_ / "org/name/big.bin", remote);
  fs::path local = fs::path(save_) / "big.bin";
  ASSERT_TRUE(hub_control(hub().port(), "cut=65000&count=1"));

  Ran broken = transfer(address("big.bin"), save_);
  EXPECT_EQ(broken.result, "网络错误");
  EXPECT_EQ(broken.out, start_line(save_ + "/big.bin"));
  auto kept = read_file(local);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 65000u);
  EXPECT_TRUE(*kept == remote.substr(0, 65000));

  requests();
  EXPECT_EQ(transfer(address("big.bin"), save_).result, std::nullopt);
  EXPECT_TRUE(read_file(local) == remote);
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /org/name/big.bin?download=true",
                                                  "GET /org/name/big.bin?download=true bytes=65000-"}));
}

// Which answers are refused is the placement's table; here, that a refusal touches nothing and
// says what answered.
TEST_F(TransferTest, RefusedAnswersLeaveTheFileAsItWas) {
  write_file(root_ / "org/name/m.bin", sample(1000));
  struct Case {
    std::string faults;
    std::optional<std::string> local;
    bool gets;          // whether the ranged request goes out
    std::string cause;  // after the request, "HEAD ADDRESS" or "GET ADDRESS"
  };
  const Case cases[] = {
      {"head-status=404", std::nullopt, false, R"( answered 404 "Not Found")"},
      {"head-status=500", "part", false, R"( answered 500 "Internal Server Error")"},
      {"get-status=404", std::nullopt, true, R"( answered 404 "Not Found")"},
      // An error page sent as a success: its length is not the file's size.
      {"get-status=200", "part", true,
       R"( answered 200 "OK" with Content-Length "LENGTH": the probe and the answer disagree on the size (1000 bytes in the probe, LENGTH in the answer))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults + (c.local ? " with a partial local file" : ""));
    fs::path local = fs::path(save_) / "m.bin";
    fs::remove(local);
    if (c.local) write_file(local, *c.local);
    ASSERT_TRUE(hub_control(hub().port(), "reset&" + c.faults));
    std::string cause = c.cause;
    const std::string length = header_value(hub_request(hub().port(), "GET", "/org/name/m.bin"), "Content-Length");
    for (std::size_t at; (at = cause.find("LENGTH")) != std::string::npos;) cause.replace(at, 6, length);
    requests();

    Ran o = transfer(address("m.bin"), save_);
    EXPECT_EQ(o.result, "网络错误");
    EXPECT_EQ(o.out, start_line(save_ + "/m.bin"));
    EXPECT_EQ(o.cause, "\"" + save_ + "/m.bin\": " + (c.gets ? "GET " : "HEAD ") + address("m.bin") + cause);
    EXPECT_EQ(read_file(local), c.local);
    EXPECT_EQ(requests().size(), c.gets ? 2u : 1u);
  }
}

TEST_F(TransferTest, UnreachableHubIsANetworkFailureEvenForACompleteFile) {
  write_file(root_ / "org/name/c.bin", "0123456789");
  write_file(fs::path(save_) / "c.bin", "0123456789");
  std::string addr = address("c.bin");
  const std::string at = "127.0.0.1:" + std::to_string(hub().port());
  hub().stop();
  Ran o = transfer(addr, save_);
  EXPECT_EQ(o.result, "网络错误");
  EXPECT_EQ(o.out, start_line(save_ + "/c.bin"));
  EXPECT_EQ(o.cause, "\"" + save_ + "/c.bin\": HEAD " + addr + ": cannot connect to " + at + ": Connection refused");
}

TEST_F(TransferTest, StoresNamesPercentEncoded) {
  const std::string bytes = sample(777);
  write_file(root_ / "org/name/my notes.txt", bytes);
  write_file(root_ / "org/name/模型/权重 1.bin", bytes);
  struct Case {
    std::string path;   // as listed
    std::string local;  // beneath the save directory
  };
  const Case cases[] = {
      {"/org/name/my notes.txt", "my%20notes.txt"},
      {"/org/name/模型/权重 1.bin", "%E6%A8%A1%E5%9E%8B/%E6%9D%83%E9%87%8D%201.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    auto file = url::parse(hub().url("/"));
    ASSERT_TRUE(file);
    file->set_pathname(c.path);
    file->set_search("download=true");
    Ran o = transfer(std::string(file->href()), save_);
    EXPECT_EQ(o.result, std::nullopt);
    EXPECT_EQ(o.out, start_line(save_ + "/" + c.local));
    EXPECT_TRUE(read_file(fs::path(save_) / c.local) == bytes);
  }
}

TEST_F(TransferTest, FileThatCannotBeOpenedIsReportedAsSuch) {
  write_file(root_ / "org/name/sub/x.bin", "data");
  write_file(root_ / "org/name/dir/y.bin", "data");
  write_file(fs::path(save_) / "sub", "a plain file where a directory belongs");
  fs::create_directories(fs::path(save_) / "dir/y.bin");  // a directory in the file's place

  struct Case {
    std::string rel;
    std::string cause;
  };
  const Case cases[] = {{"sub/x.bin", "cannot open: Not a directory"}, {"dir/y.bin", "not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Ran o = transfer(address(c.rel), save_);
    EXPECT_EQ(o.result, "打开文件失败");
    EXPECT_EQ(o.out, start_line(save_ + "/" + c.rel));
    EXPECT_EQ(o.cause, "\"" + save_ + "/" + c.rel + "\": " + c.cause);
  }
  EXPECT_EQ(read_file(fs::path(save_) / "sub"), "a plain file where a directory belongs");

  // No place for the file at all: nothing is announced or asked.
  requests();
  Ran o = transfer(hub().url("/x.bin?download=true"), save_);
  EXPECT_EQ(o.result, "打开文件失败");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.cause, "\"" + hub().url("/x.bin?download=true") +
                         "\": its path names no file beneath the save directory \"" + save_ + "\"");
  EXPECT_TRUE(requests().empty());
}

// A server answering the probe, then the ranged request, with the given raw replies, each on its own
// connection; for answers the hub does not give. `stall`, when given, runs once the last reply is
// sent, before its connection closes.
class Replies {
 public:
  explicit Replies(std::vector<std::string> replies, std::function<void()> stall = {})
      : server_([replies = std::move(replies), stall = std::move(stall)](const std::string&, int index) {
          const auto at = static_cast<std::size_t>(index);
          if (at >= replies.size()) return Reply{"HTTP/1.1 500 Too Many\r\n\r\n"};
          return Reply{replies[at], true, false, at + 1 == replies.size() ? stall : nullptr};
        }) {}

  std::string url(const std::string& path) const { return server_.base() + path; }
  std::size_t requests() const { return server_.requests().size(); }

 private:
  ScriptServer server_;
};

std::string head_reply(const std::string& length_field) {
  return "HTTP/1.1 200 OK\r\n" + length_field + "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n";
}

// Every answer the transfer refuses says what answered, from where, and why it cannot be the file.
TEST_F(TransferTest, RefusedAnswersSayWhy) {
  const std::string size10 = head_reply("Content-Length: 10\r\n");
  const std::string etag_a = head_reply("Content-Length: 10\r\nETag: \"a\"\r\n");
  const std::string monday = "Mon, 01 Jan 2024 00:00:00 GMT";
  const std::string unsized = head_reply("");
  const std::string dead = [] {
    ScriptServer gone([](const std::string&, int) { return Reply{}; });
    return gone.base();
  }();
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // to the probe, the redirects, the ranged request
    std::optional<std::string> local;  // before, and after
    std::optional<Revision> record;  // of the local file
    std::string cause;                 // with BASE for the server's scheme, host and port
  };
  const Case cases[] = {
      {"probe asked to wait, in seconds", {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n"},
       std::nullopt, std::nullopt,
       R"(HEAD BASE/org/name/f.bin?download=true answered 503 "Service Unavailable"; the hub asks to wait 120 seconds before the next try)"},
      {"ranged request asked to wait, until a date",
       {size10, "HTTP/1.1 429 Too Many Requests\r\nRetry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\nContent-Length: 0\r\n\r\n"},
       std::nullopt, std::nullopt,
       R"(GET BASE/org/name/f.bin?download=true answered 429 "Too Many Requests"; the hub asks to wait until "Wed, 21 Oct 2015 07:28:00 GMT")"},
      // Only a 429 or a 503 asks the client to come back.
      {"other status with a Retry-After",
       {"HTTP/1.1 500 Internal Server Error\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n"}, std::nullopt,
       std::nullopt, R"(HEAD BASE/org/name/f.bin?download=true answered 500 "Internal Server Error")"},
      {"redirect named",
       {"HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       std::nullopt, std::nullopt,
       R"(HEAD BASE/org/name/f.bin?download=true (redirected to BASE/moved) answered 404 "Not Found")"},
      {"redirect to where nothing listens",
       {"HTTP/1.1 302 Found\r\nLocation: " + dead + "/x\r\nContent-Length: 0\r\n\r\n"}, std::nullopt, std::nullopt,
       "HEAD BASE/org/name/f.bin?download=true (redirected to " + dead + "/x): cannot connect to " + dead.substr(7) +
           ": Connection refused"},
      // The probe answered, the ranged request gets none: no file is made for it.
      {"ranged request redirected to where nothing listens",
       {size10, "HTTP/1.1 302 Found\r\nLocation: " + dead + "/x\r\nContent-Length: 0\r\n\r\n"}, std::nullopt,
       std::nullopt,
       "GET BASE/org/name/f.bin?download=true (redirected to " + dead + "/x): cannot connect to " + dead.substr(7) +
           ": Connection refused"},
      // The hub's words are escaped and cut, as in the stops' diagnostics.
      {"hostile reason", {"HTTP/1.1 404 \xE2\x80\xAE" + std::string(400, 'x') + "\r\nContent-Length: 0\r\n\r\n"},
       std::nullopt, std::nullopt,
       "HEAD BASE/org/name/f.bin?download=true answered 404 \"\\u{202e}" + std::string(297, 'x') +
           "\"\xE2\x80\xA6(103 more bytes)"},
      {"partial answer from another byte",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\n56789"}, "0123",
       std::nullopt,
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content" with Content-Range "bytes 5-9/10" where the bytes from 4 on were asked for)"},
      // Every size an answer states is the probe's.
      {"whole answer of another size", {size10, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n01234"}, std::nullopt,
       std::nullopt,
       R"(GET BASE/org/name/f.bin?download=true answered 200 "OK" with Content-Length "5": the probe and the answer disagree on the size (10 bytes in the probe, 5 in the answer))"},
      {"slice of a larger file",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/12\r\nContent-Length: 5\r\n\r\n01234"},
       std::nullopt, std::nullopt,
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content" with Content-Range "bytes 0-4/12": the probe and the answer disagree on the size (10 bytes in the probe, 12 in the answer))"},
      {"416 of a smaller file",
       {size10, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */4\r\nContent-Length: 0\r\n\r\n"},
       "0123", std::nullopt,
       R"(GET BASE/org/name/f.bin?download=true answered 416 "Range Not Satisfiable" with Content-Range "bytes */4": the probe and the answer disagree on the size (10 bytes in the probe, 4 in the answer))"},
      // After a probe without a length the answer states the size, or nothing does.
      {"partial answer of unstated size after a probe without a length",
       {unsized, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/*\r\nContent-Length: 6\r\n\r\n456789"},
       "0123", std::nullopt,
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content" with Content-Range "bytes 4-9/*" after a probe with no Content-Length: no answer has stated the file's size)"},
      {"partial answer of another size than the record, probe without a length",
       {unsized, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n456789"},
       "0123", revision_of(12, {std::nullopt, std::nullopt}),
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content" with Content-Range "bytes 4-9/10": the file's record and the answer disagree on the size (12 bytes in the record, 10 in the answer))"},
      {"partial answer contradicting its range",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 7\r\n\r\n4567890"}, "0123",
       std::nullopt,
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content" with Content-Length "7" and Content-Range "bytes 4-9/10", not the 6 bytes expected)"},
      {"partial answer of another ETag",
       {etag_a, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nETag: \"b\"\r\nContent-Length: 6\r\n\r\n456789"},
       "0123", revision_of(10, {"\"a\"", std::nullopt}),
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content": the answer is another revision (ETag "\"b\"" where the probe said "\"a\""))"},
      {"partial answer of another date",
       {head_reply("Content-Length: 10\r\nLast-Modified: " + monday + "\r\n"),
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nLast-Modified: Tue, 02 Jan 2024 00:00:00 GMT\r\n"
        "Content-Length: 6\r\n\r\n456789"},
       "0123", revision_of(10, {std::nullopt, monday}),
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content": the answer is another revision (Last-Modified "Tue, 02 Jan 2024 00:00:00 GMT" where the probe said "Mon, 01 Jan 2024 00:00:00 GMT"))"},
      // Validators with bytes outside text are validators, shown as they came.
      {"partial answer of another obs-text ETag",
       {head_reply("Content-Length: 10\r\nETag: \"A\xe9\"\r\n"),
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nETag: \"B\xe9\"\r\nContent-Length: 6\r\n\r\n456789"},
       "0123", revision_of(10, {"\"A\xe9\"", std::nullopt}),
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content": the answer is another revision (ETag "\"B\x{e9}\"" where the probe said "\"A\x{e9}\""))"},
      {"partial answer of another Last-Modified that is not text",
       {head_reply("Content-Length: 10\r\nLast-Modified: Mon\xe9\r\n"),
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nLast-Modified: Tue\xe9\r\nContent-Length: 6\r\n\r\n456789"},
       "0123", revision_of(10, {std::nullopt, "Mon\xe9"}),
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content": the answer is another revision (Last-Modified "Tue\x{e9}" where the probe said "Mon\x{e9}"))"},
      // Where the probe names none, the record of the bytes on disk does.
      {"partial answer of another ETag than the record",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nETag: \"b\"\r\nContent-Length: 6\r\n\r\n456789"},
       "0123", revision_of(10, {"\"a\"", std::nullopt}),
       R"(GET BASE/org/name/f.bin?download=true answered 206 "Partial Content": the answer is another revision (ETag "\"b\"" where the file's record says "\"a\""))"},
      {"partial answer of another obs-text ETag than the record",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nETag: \"b\"\r\nContent-Length: 6\r\n\r\n456789"},
       "0123", revision_of(10, {"\"A\xe9\"", std::nullopt}),
       "GET BASE/org/name/f.bin?download=true answered 206 \"Partial Content\": the answer is another revision (ETag "
       "\"\\\"b\\\"\" where the file's record says SHA-256 " + kept_value("\"A\xe9\"").text + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = fs::path(save_) / "f.bin";
    fs::remove(local);
    if (c.local) write_file(local, *c.local);
    if (c.record) write_record(local, *c.record);
    Replies server(c.replies);
    Ran o = transfer(server.url("/org/name/f.bin?download=true"), save_);
    std::string cause = c.cause;
    for (std::size_t at; (at = cause.find("BASE")) != std::string::npos;) cause.replace(at, 4, server.url(""));
    EXPECT_EQ(o.result, "网络错误");
    EXPECT_EQ(o.cause, "\"" + save_ + "/f.bin\": " + cause);
    EXPECT_EQ(read_file(local), c.local);
  }
}

// The bytes of `path` once they are `expected`, or what it holds after ten seconds of waiting
// for them: a writer in another thread gets there in its own time.
std::optional<std::string> once_it_holds(const fs::path& path, const std::string& expected) {
  std::optional<std::string> held = read_file(path);
  for (int waited = 0; held != expected && waited < 10'000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held = read_file(path);
  }
  return held;
}

// What the body does to the file once the answer is accepted: bytes on disk compared, not
// replaced; what an unvouched body added taken back; what a vouched one brought kept.
TEST_F(TransferTest, BodiesThatEndBadlyLeaveOnlyWhatTheyVouchFor) {
  const std::string remote = "0123456789";
  const std::string size10 = head_reply("Content-Length: 10\r\n");
  struct Case {
    std::string name;
    std::string reply;                         // to the ranged request
    std::optional<std::string> before, after;  // the local file
    std::optional<std::string> result;
    std::string cause = "";  // after "GET ADDRESS"
    std::string probe = "";  // the answer to the probe, when not size10
    // The file while the body stalls after the reply's bytes, as a hard kill would leave it.
    std::optional<std::string> during = std::nullopt;
  };
  const std::string unsized = head_reply("");
  const Case cases[] = {
      // Whole bodies ended by closing the connection: their length shows only at the end, so nothing
      // they bring stays unless they end at the remote size, and bytes on disk are compared, not
      // replaced.
      {"whole body cut short", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n01234", std::nullopt, "", "网络错误",
       ": the body ended after 5 of 10 bytes"},
      {"whole body running past the size", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789AB",
       std::nullopt, "", "网络错误", ": the body brought more bytes than the file's size (10 bytes)"},
      {"whole body of the right size", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + remote, "01", remote,
       std::nullopt},
      {"whole body repeating the partial file, cut short", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n012345",
       "0123", "0123", "网络错误", ": the body ended after 6 of 10 bytes"},
      // Bytes on disk the answer does not repeat can never be completed by it: the file starts over
      // from this answer, and gives back the whole of it when it ends short.
      {"whole body of the right size differing from the partial file",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcdefghij", "0123", "abcdefghij", std::nullopt},
      {"whole body differing from the partial file after two bytes",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n01cdefghij", "0123", "01cdefghij", std::nullopt},
      {"chunked whole body differing in its second chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n01\r\n8\r\ncdefghij\r\n0\r\n\r\n", "0123",
       "01cdefghij", std::nullopt},
      {"page with a success status over a partial file", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<p>",
       "0123", "", "网络错误", ": the body ended after 3 of 10 bytes"},
      {"whole body differing from the partial file, cut short",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n01cdef", "0123", "", "网络错误",
       ": the body ended after 6 of 10 bytes"},
      // Cut at the first byte that differs, before anything is written there: a run killed in the
      // stall leaves no old tail behind the new head for the next run to continue.
      {"chunked whole body differing from a longer partial file, stalled",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n01\r\n2\r\ncd\r\n", "012345", "", "网络错误",
       ": the body ended after 4 of 10 bytes", "", "01cd"},
      // A read that fails, or framing that breaks, is told beside the count.
      {"chunked whole body with a broken chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n01\r\nzz\r\n", std::nullopt, "", "网络错误",
       ": the body ended after 2 of 10 bytes (malformed chunked body: invalid chunk size)"},
      // More than the file is missing: whatever it is, it is not the rest of the file, so nothing it
      // brought stays, however it is framed.
      {"partial answer running past the size",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nConnection: close\r\n\r\n456789XYZ", "0123",
       "0123", "网络错误", ": the body brought more bytes than the file's size (10 bytes)"},
      {"chunked partial answer running past the size",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\n456789\r\n3\r\nXYZ\r\n0\r\n\r\n",
       "0123", "0123", "网络错误", ": the body brought more bytes than the file's size (10 bytes)"},
      // A declared length, or a partial answer at the requested offset, vouches for the body: what
      // arrived before a break stays.
      {"partial answer cut short",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nConnection: close\r\n\r\n45", "0123",
       "012345", "网络错误", ": the body ended after 2 of 6 bytes"},
      {"declared whole body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n01234",
       std::nullopt, "01234", "网络错误", ": the body ended after 5 of 10 bytes"},
      {"declared partial answer cut short",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\nConnection: close\r\n\r\n45",
       "0123", "012345", "网络错误", ": the body ended after 2 of 6 bytes"},
      // After a probe without a length, a whole body of undeclared length is the file up to its clean
      // end; what it added before a break is given back.
      {"whole body of undeclared length, probe without one", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + remote,
       "01", remote, std::nullopt, "", unsized},
      {"chunked whole body broken off, probe without a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n01\r\n", std::nullopt, "", "网络错误",
       ": the body ended after 2 bytes, before its end", unsized},
      {"chunked whole body repeating the partial file, broken off, probe without a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n01\r\n4\r\n2345\r\n", "0123", "0123",
       "网络错误", ": the body ended after 6 bytes, before its end", unsized},
      // A slice of a longer local file fetched again: the old tail goes, so the next run continues.
      {"slice over a longer local file",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/10\r\nContent-Length: 4\r\n\r\nabcd",
       "0123456789AB", "abcd", "网络错误",
       R"(: the body ended after 4 of 10 bytes; the answer was a slice (Content-Range "bytes 0-3/10"): running again continues the file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path local = fs::path(save_) / "f.bin";
    fs::remove(local);
    if (c.before) write_file(local, *c.before);
    std::promise<std::optional<std::string>> stalled;
    auto stalled_file = stalled.get_future();
    std::function<void()> stall;
    if (c.during) stall = [&] { stalled.set_value(once_it_holds(local, *c.during)); };
    Replies server({c.probe.empty() ? size10 : c.probe, c.reply}, stall);
    const std::string at = server.url("/org/name/f.bin?download=true");
    Ran o = transfer(at, save_);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.cause, c.result ? "\"" + save_ + "/f.bin\": GET " + at + c.cause : "");
    EXPECT_EQ(read_file(local), c.after);
    EXPECT_EQ(server.requests(), 2u);
    if (c.during) {
      ASSERT_EQ(stalled_file.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no stall";
      EXPECT_EQ(stalled_file.get(), c.during) << "the file while the body stalled";
    }
  }
}

// After a probe without a length, a 416 whose "*/N" is less than the bytes on disk shows them to be
// no revision of the file (a probe that stated N would have started it over): they are emptied,
// and the next run fetches the file from byte 0.
TEST_F(TransferTest, LongerFileThanA416StatesIsEmptiedForTheNextRun) {
  const std::string unsized = head_reply("ETag: \"x\"\r\n");
  const fs::path local = fs::path(save_) / "f.bin";
  write_file(local, "0123456789AB");
  {
    Replies server({unsized, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n\r\n"});
    const std::string at = server.url("/org/name/f.bin?download=true");
    Ran o = transfer(at, save_);
    EXPECT_EQ(o.result, "网络错误");
    EXPECT_EQ(o.cause, "\"" + local.string() + "\": GET " + at +
                           R"( answered 416 "Range Not Satisfiable" with Content-Range "bytes */10": the file on disk held 12 bytes, more than the 10 of the hub's; it was emptied, and running again fetches it)");
    EXPECT_EQ(read_file(local), "");
    EXPECT_EQ(record_of(local), kept_record(revision_of(10, {"\"x\"", std::nullopt})));
  }
  Replies server({unsized, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nETag: \"x\"\r\n"
                           "Content-Length: 10\r\n\r\n0123456789"});
  EXPECT_EQ(transfer(server.url("/org/name/f.bin?download=true"), save_).result, std::nullopt);
  EXPECT_EQ(read_file(local), "0123456789");
}

// Bytes that continue a partial file keep every validator of its record, also where the answers
// name none: dropped, they would let a later revision of the same size be continued onto them.
TEST_F(TransferTest, ContinuedBytesKeepTheValidatorsOfTheirRecord) {
  const fs::path local = fs::path(save_) / "f.bin";
  write_file(local, "0123");
  write_record(local, revision_of(10, {"\"a\"", std::nullopt}));
  {
    // The probe and the answer name no validator; the body breaks off after two bytes.
    Replies server({head_reply("Content-Length: 10\r\n"),
                    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nConnection: close\r\n\r\n45"});
    EXPECT_EQ(transfer(server.url("/org/name/f.bin?download=true"), save_).result, "网络错误");
    EXPECT_EQ(read_file(local), "012345");
    EXPECT_EQ(record_of(local), kept_record(revision_of(10, {"\"a\"", std::nullopt})));
  }
  // Another revision of the same size is published: the file starts over.
  std::vector<std::string> ranges;
  ScriptServer server([&](const std::string& head, int) {
    if (head.starts_with("HEAD ")) return Reply{head_reply("Content-Length: 10\r\nETag: \"b\"\r\n")};
    ranges.push_back(header_value(head, "range"));
    return Reply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nETag: \"b\"\r\n"
                 "Content-Length: 10\r\n\r\nabcdefghij"};
  });
  EXPECT_EQ(transfer(server.base() + "/org/name/f.bin?download=true", save_).result, std::nullopt);
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=0-"});
  EXPECT_EQ(read_file(local), "abcdefghij");
}

// A whole answer whose size nothing stated is recorded without one, and with the size its clean
// end measured once it has it.
TEST_F(TransferTest, AnswerOfUnstatedSizeIsRecordedWithTheSizeItEndsAt) {
  Replies server({head_reply("ETag: \"x\"\r\n"), "HTTP/1.1 200 OK\r\nETag: \"x\"\r\nConnection: close\r\n\r\n0123456789"});
  Ran o = transfer(server.url("/org/name/f.bin?download=true"), save_);
  EXPECT_EQ(o.result, std::nullopt) << o.cause;
  const fs::path local = fs::path(save_) / "f.bin";
  EXPECT_EQ(read_file(local), "0123456789");
  EXPECT_EQ(record_of(local), kept_record(revision_of(10, {"\"x\"", std::nullopt})));
}

// What the progress line draws on a terminal while `run` goes: standard error is a pseudo-terminal
// for that time.
std::string drawn_during(const std::function<void()>& run) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 24;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("no pseudo-terminal");
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(slave, 2);
  run();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(slave);
  std::string drawn;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) drawn.append(buffer, static_cast<std::size_t>(n));
  ::close(master);
  return drawn;
}

// The progress line's length is the file's size once an answer states it; a file whose size only
// the end of its body tells shows its line then.
TEST_F(TransferTest, ProgressLineTakesTheSizeTheAnswerStates) {
  const std::string unsized = head_reply("");
  const std::string cases[] = {
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789",
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    fs::remove(fs::path(save_) / "f.bin");
    Replies server({unsized, reply});
    std::optional<std::string> result;
    const std::string drawn = drawn_during([&] { result = transfer(server.url("/org/name/f.bin?download=true"), save_).result; });
    EXPECT_EQ(result, std::nullopt);
    EXPECT_NE(drawn.find("100%"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("10 B/10 B"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("/0 B"), std::string::npos) << drawn;
  }
}

// Servers that cap the size of one answer send each open-ended range in slices: every run keeps
// one more slice and the file completes after a few runs.
TEST_F(TransferTest, SlicedAnswersCompleteTheFileOverSeveralRuns) {
  const std::string remote = sample(100'000);
  constexpr std::size_t slice = 30'000;
  ScriptServer server([&](const std::string& head, int) {
    if (head.starts_with("HEAD "))
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nAccept-Ranges: bytes\r\n\r\n"};
    const std::string range = header_value(head, "range");  // the client sends names lower-cased
    if (!range.starts_with("bytes=")) return Reply{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"};
    const std::size_t first = std::stoul(range.substr(6));
    const std::size_t last = std::min(first + slice, remote.size()) - 1;
    const std::string body = remote.substr(first, last - first + 1);
    return Reply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                 std::to_string(last) + "/100000\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body};
  });
  const fs::path local = fs::path(save_) / "s.bin";
  const std::string address = server.base() + "/org/name/s.bin?download=true";

  for (std::size_t kept : {30'000u, 60'000u, 90'000u}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(transfer(address, save_).result, "网络错误");
    EXPECT_TRUE(read_file(local) == remote.substr(0, kept)) << "local file is not the first " << kept << " bytes";
  }
  EXPECT_EQ(transfer(address, save_).result, std::nullopt);
  EXPECT_TRUE(read_file(local) == remote) << "local file differs from the remote one";
  std::vector<std::string> ranges;
  for (const std::string& head : server.requests())
    if (head.starts_with("GET ")) ranges.push_back(header_value(head, "range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-", "bytes=30000-", "bytes=60000-", "bytes=90000-"}));
}

TEST_F(TransferTest, PathNamingTheSaveDirectoryItselfCannotBeOpened) {
  // /org/name leaves nothing beneath the save directory: the local path is the directory.
  Replies server({head_reply("Content-Length: 4\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"});
  Ran o = transfer(server.url("/org/name?download=true"), save_);
  EXPECT_EQ(o.result, "打开文件失败");
  EXPECT_EQ(o.out, start_line(save_ + "/"));
  EXPECT_EQ(o.cause, "\"" + save_ + "/\": not a regular file");
  EXPECT_TRUE(fs::is_empty(save_));
}

// What a full disk leaves depends on whether the bytes written are vouched for: an answer of
// declared length keeps them, a whole answer of unknown length gives back what it added.
TEST_F(TransferTest, FullDiskIsAWriteFailureAndKeepsOnlyVouchedBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  fs::path small = dir_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{small};
  const std::string remote = sample(3 << 20);
  write_file(root_ / "org/name/huge.bin", remote);
  struct Case {
    std::string faults;
    bool keeps;
  };
  const Case cases[] = {{"", true}, {"ignore-range&endless=close", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ASSERT_TRUE(hub_control(hub().port(), "reset&" + c.faults));
    fs::remove(small / "huge.bin");
    Ran o = transfer(address("huge.bin"), small.string());
    auto kept = read_file(small / "huge.bin");
    EXPECT_EQ(o.result, "文件写入失败");
    EXPECT_EQ(o.cause, "\"" + (small / "huge.bin").string() + "\": writing failed: No space left on device");
    ASSERT_TRUE(kept);
    if (c.keeps) EXPECT_GT(kept->size(), 0u);
    else EXPECT_EQ(kept->size(), 0u);
    EXPECT_TRUE(*kept == remote.substr(0, kept->size()));
  }
}

// Opens every file for writing and reading back as read-only: the bytes on disk can be compared,
// and nothing can cut them.
long read_only_files(int dir, const char* path, open_how* how, std::size_t size) {
  if ((how->flags & O_ACCMODE) == O_RDWR) how->flags = (how->flags & ~std::uint64_t{O_ACCMODE}) | O_RDONLY;
  return os::kernel_openat2(dir, path, how, size);
}

// The system's attribute calls, except that the record stating the size a body ended at takes the
// file's descriptor with it: the close after it fails, as one reporting a deferred write error does.
const os::AttributeCalls closing_at_the_end{
    ::fgetxattr,
    [](int fd, const char* name, const void* value, std::size_t size) {
      const int set = ::fsetxattr(fd, name, value, size, 0);
      if (std::string_view(static_cast<const char*>(value), size).starts_with("size=")) ::close(fd);
      return set;
    },
    ::fremovexattr,
};

// A step of the file's own that fails once the body is under way is a write failure naming it.
TEST_F(TransferTest, FileStepsThatFailAreWriteFailures) {
  struct Case {
    std::string name;
    std::string probe, reply;
    std::optional<std::string> before;
    os::Openat2 openat2;
    os::AttributeCalls attributes;
    std::string cause;  // after the file's path
    std::string after;
  };
  const Case cases[] = {
      // The bytes on disk it does not repeat cannot be cut away: none of the answer is written.
      {"starting the file over", head_reply("Content-Length: 10\r\n"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n01cdefghij", "0123", read_only_files, os::system_attributes,
       "starting the file over failed: Invalid argument", "0123"},
      // A write error kept for the close puts the whole answer in doubt: the file keeps only what
      // it held before it, or the next run would take its length for bytes it has.
      {"closing", head_reply(""), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789", std::nullopt,
       os::kernel_openat2, closing_at_the_end,
       "closing failed: Bad file descriptor; the bytes this answer brought were taken back", ""},
      {"closing after an answer that repeated the bytes on disk", head_reply(""),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789", "0123",
       os::kernel_openat2, closing_at_the_end,
       "closing failed: Bad file descriptor; the bytes this answer brought were taken back", "0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = fs::path(save_) / "f.bin";
    fs::remove(local);
    if (c.before) write_file(local, *c.before);
    Replies server({c.probe, c.reply});
    Ran o = transfer(server.url("/org/name/f.bin?download=true"), save_, c.attributes, c.openat2);
    EXPECT_EQ(o.result, "文件写入失败");
    EXPECT_EQ(o.cause, "\"" + local.string() + "\": " + c.cause);
    EXPECT_EQ(read_file(local), c.after);
  }
}

// A partial file whose remote file has since been republished is fetched again from byte 0 and
// replaced: the old head never meets the new tail, also when the new transfer breaks off.
TEST_F(TransferTest, PartialFileOfAnotherRevisionStartsOver) {
  const std::string first = sample(300'000);
  const std::string same_size = sample(300'100).substr(100);
  const std::string longer = sample(350'000).substr(7);
  const fs::path local = fs::path(save_) / "r.bin";
  struct Case {
    std::string name;
    std::string faults;  // on the hub throughout
    std::string published;
    bool new_date;                // its modification time moved on
    std::string range;            // the second transfer asks for
    std::optional<std::uint64_t> cut;  // the second transfer breaks off after these bytes
  };
  const Case cases[] = {
      {"same revision", "", first, false, "bytes=100000-", std::nullopt},
      {"same size, another ETag", "", same_size, false, "bytes=0-", std::nullopt},
      {"another size", "", longer, false, "bytes=0-", std::nullopt},
      {"another size, broken off again", "", longer, false, "bytes=0-", 50'000},
      {"same size, no ETags, another date", "no-etag", same_size, true, "bytes=0-", std::nullopt},
      {"same size, another ETag, broken off again", "", same_size, false, "bytes=0-", 150'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root_ / "org/name/r.bin", first);
    fs::remove(local);
    ASSERT_TRUE(hub_control(hub().port(), "reset&cut=100000&" + c.faults));
    ASSERT_EQ(transfer(address("r.bin"), save_).result, "网络错误");
    ASSERT_EQ(fs::file_size(local), 100'000u);

    write_file(root_ / "org/name/r.bin", c.published);
    if (c.new_date)
      fs::last_write_time(root_ / "org/name/r.bin", fs::last_write_time(root_ / "org/name/r.bin") + std::chrono::hours(1));
    ASSERT_TRUE(hub_control(hub().port(),
                            "reset&" + c.faults + (c.cut ? "&cut=" + std::to_string(*c.cut) : "")));
    requests();
    Ran o = transfer(address("r.bin"), save_);
    EXPECT_EQ(o.result, c.cut ? std::optional<std::string>("网络错误") : std::nullopt);
    const std::string expected = c.cut ? c.published.substr(0, *c.cut) : c.published;
    EXPECT_TRUE(read_file(local) == expected) << "the local file is not " << expected.size()
                                              << " bytes of the published revision";
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /org/name/r.bin?download=true",
                                                    "GET /org/name/r.bin?download=true " + c.range}));
    auto record = record_of(local);
    ASSERT_EQ(record.kind, Record::Kind::kept);
    EXPECT_EQ(record.revision.size, c.published.size());
    EXPECT_EQ(record.revision.etag.has_value(), c.faults != "no-etag");
    EXPECT_TRUE(record.revision.last_modified);
  }
}

// A cache in front of the hub may answer the probe from an older copy than the ranged request. The
// answer's own validators keep the other revision's bytes off the partial file, and a whole answer
// is recorded as the revision it is, so that the run after, whose probe agrees, goes on from it.
TEST_F(TransferTest, AnswerOfAnotherRevisionThanTheProbeIsNeverSpliced) {
  const std::string first = sample(300'000);
  const std::string second = sample(300'100).substr(100);  // republished at the same size
  const fs::path local = fs::path(save_) / "r.bin";
  const std::string target = "/org/name/r.bin?download=true";
  struct Case {
    std::string name;
    std::string faults;  // on the hub while the probe still sees the first revision
    std::string after;   // the local file then
    std::string range;   // asked for once the probe agrees
  };
  const Case cases[] = {
      // Nothing written; the next run sees the new revision and starts over.
      {"partial answer", "", first.substr(0, 100'000), "bytes=0-"},
      // Written from byte 0 into the emptied file, so a break leaves only its own bytes.
      {"whole answer, broken off", "&ignore-range&cut=50000", second.substr(0, 50'000), "bytes=50000-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root_ / "org/name/r.bin", first);
    fs::remove(local);
    ASSERT_TRUE(hub_control(hub().port(), "reset&cut=100000"));
    ASSERT_EQ(transfer(address("r.bin"), save_).result, "网络错误");
    const Record recorded = record_of(local);
    ASSERT_EQ(recorded.kind, Record::Kind::kept);
    ASSERT_TRUE(recorded.revision.etag);
    std::string stale = recorded.revision.etag->text;
    for (std::size_t quote; (quote = stale.find('"')) != std::string::npos;) stale.replace(quote, 1, "%22");

    write_file(root_ / "org/name/r.bin", second);
    ASSERT_TRUE(hub_control(hub().port(), "reset&head-etag=" + stale + c.faults));
    requests();
    EXPECT_EQ(transfer(address("r.bin"), save_).result, "网络错误");
    EXPECT_TRUE(read_file(local) == c.after) << "the local file holds " << fs::file_size(local) << " other bytes";
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD " + target, "GET " + target + " bytes=100000-"}));

    ASSERT_TRUE(hub_control(hub().port(), "reset"));
    EXPECT_EQ(transfer(address("r.bin"), save_).result, std::nullopt);
    EXPECT_TRUE(read_file(local) == second) << "the local file is not the second revision";
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD " + target, "GET " + target + " " + c.range}));
  }
}

// An ETag holding obs-text (bytes 0x80-0xFF, which RFC 9110 allows) is a validator like any other,
// on the probe, the answer and the record: a partial file of one revision is never completed with
// another's bytes, whether the new one was published between runs or a cache answers the probe
// from the old one while the ranged request gets the new.
TEST_F(TransferTest, ValidatorsOutsideTextAreValidators) {
  const std::string first = sample(100'000);
  const std::string second = sample(100'100).substr(100);  // republished at the same size
  const fs::path local = fs::path(save_) / "o.bin";
  const std::string target = "/org/name/o.bin?download=true";
  const std::string etag_a = "etag=%22A%E9t%E9%22", etag_b = "etag=%22B%E9t%E9%22";
  struct Case {
    std::string name;
    std::string faults;  // besides no Last-Modified, once the second revision is published
    std::optional<std::string> result;
    std::string after;  // the local file then
    std::string range;  // asked for
  };
  const Case cases[] = {
      {"published between runs", etag_b, std::nullopt, second, "bytes=0-"},
      {"probe answered from the old copy", "head-etag=%22A%E9t%E9%22&" + etag_b, "网络错误", first.substr(0, 40'000),
       "bytes=40000-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root_ / "org/name/o.bin", first);
    fs::remove(local);
    ASSERT_TRUE(hub_control(hub().port(), "reset&no-last-modified&cut=40000&" + etag_a));
    ASSERT_EQ(transfer(address("o.bin"), save_).result, "网络错误");
    ASSERT_EQ(fs::file_size(local), 40'000u);
    const Record recorded = record_of(local);
    ASSERT_EQ(recorded.kind, Record::Kind::kept);
    EXPECT_TRUE(recorded.revision.etag && recorded.revision.etag->digest) << "no ETag recorded, or not as its digest";

    write_file(root_ / "org/name/o.bin", second);
    ASSERT_TRUE(hub_control(hub().port(), "reset&no-last-modified&" + c.faults));
    requests();
    Ran o = transfer(address("o.bin"), save_);
    EXPECT_EQ(o.result, c.result) << o.cause;
    EXPECT_TRUE(read_file(local) == c.after) << "the local file holds " << fs::file_size(local) << " other bytes";
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD " + target, "GET " + target + " " + c.range}));
    if (c.result) {
      EXPECT_EQ(o.cause, "\"" + local.string() + "\": GET " + address("o.bin") +
                             " answered 206 \"Partial Content\": the answer is another revision (ETag "
                             "\"\\\"B\\x{e9}t\\x{e9}\\\"\" where the probe said \"\\\"A\\x{e9}t\\x{e9}\\\"\")");
      // Once the probe agrees, the file starts over from the revision the hub now serves.
      ASSERT_TRUE(hub_control(hub().port(), "reset&no-last-modified&" + etag_b));
      EXPECT_EQ(transfer(address("o.bin"), save_).result, std::nullopt);
      EXPECT_TRUE(read_file(local) == second) << "the local file is not the second revision";
      EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD " + target, "GET " + target + " bytes=0-"}));
    }
  }
}

// Every size an answer states must be the probe's before a byte is written: a cache that answers
// the probe from a copy of another size, while the hub serves the new file in capped slices, would
// otherwise complete a file of the wrong length; and a 416 states a size like any other answer.
TEST_F(TransferTest, SizesTheAnswersStateMustBeTheProbes) {
  const std::string remote = sample(600'000);
  write_file(root_ / "org/name/s.bin", remote);
  const fs::path local = fs::path(save_) / "s.bin";
  const std::string cause = "\"" + local.string() + "\": GET " + address("s.bin");
  struct Case {
    std::string name;
    std::string faults;
    std::optional<std::string> before;  // the local file, unchanged by every run
    std::string cause;                  // after "GET ADDRESS"
  };
  const Case cases[] = {
      {"slices of a larger file", "head-length=500000&no-etag&no-last-modified&slice=100000", std::nullopt,
       R"( answered 206 "Partial Content" with Content-Range "bytes 0-99999/600000": the probe and the answer disagree on the size (500000 bytes in the probe, 600000 in the answer))"},
      {"whole answers of a larger file", "head-length=500000&ignore-range", remote.substr(0, 1000),
       R"( answered 200 "OK" with Content-Length "600000": the probe and the answer disagree on the size (500000 bytes in the probe, 600000 in the answer))"},
      {"a smaller file than the probe says", "head-length=700000", std::nullopt,
       R"( answered 206 "Partial Content" with Content-Range "bytes 0-599999/600000": the probe and the answer disagree on the size (700000 bytes in the probe, 600000 in the answer))"},
      {"416 of a smaller file than the probe says", "head-length=700000", remote,
       R"( answered 416 "Range Not Satisfiable" with Content-Range "bytes */600000": the probe and the answer disagree on the size (700000 bytes in the probe, 600000 in the answer))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(local);
    if (c.before) write_file(local, *c.before);
    ASSERT_TRUE(hub_control(hub().port(), "reset&" + c.faults));
    for (int run = 1; run <= 5; ++run) {
      SCOPED_TRACE(run);
      Ran o = transfer(address("s.bin"), save_);
      EXPECT_EQ(o.result, "网络错误");
      EXPECT_EQ(o.cause, cause + c.cause);
      EXPECT_TRUE(read_file(local) == c.before) << "the local file changed";
    }
  }
}

// ETags too long to keep whole (4 KiB already fails on ext4) are recorded as digests: a partial
// file still tells its revision from the next one.
TEST_F(TransferTest, ValidatorsOfAnyLengthAreRecorded) {
  const std::string remote = sample(100'000);
  const std::string long_etag = "\"" + std::string(5000, 'a') + "\"";
  struct Case {
    std::string name;
    std::string etag;   // of the revision published after the first run
    std::string range;  // the second run asks for
  };
  const Case cases[] = {
      {"same long ETag", long_etag, "bytes=40000-"},
      {"long ETag differing in its last byte", long_etag.substr(0, 5000) + "b\"", "bytes=0-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string etag = long_etag;
    std::optional<std::size_t> cut = 40'000;
    ScriptServer server([&](const std::string& head, int) {
      const std::string fields = "Content-Length: 100000\r\nAccept-Ranges: bytes\r\nETag: " + etag + "\r\n";
      if (head.starts_with("HEAD ")) return Reply{"HTTP/1.1 200 OK\r\n" + fields + "\r\n"};
      const std::size_t from = std::stoul(header_value(head, "range").substr(6));
      const std::string body = remote.substr(from, cut ? *cut - from : std::string::npos);
      return Reply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                   "-99999/100000\r\nETag: " + etag + "\r\nConnection: close\r\n\r\n" + body};
    });
    const std::string at = server.base() + "/org/name/l.bin?download=true";
    const fs::path local = fs::path(save_) / "l.bin";
    fs::remove(local);
    ASSERT_EQ(transfer(at, save_).result, "网络错误");
    ASSERT_EQ(fs::file_size(local), 40'000u);

    etag = c.etag;
    cut.reset();
    EXPECT_EQ(transfer(at, save_).result, std::nullopt);
    EXPECT_TRUE(read_file(local) == remote) << "local file differs from the remote one";
    EXPECT_EQ(header_value(server.requests().back(), "range"), c.range);
  }
}

// An attribute of the record's name that holds no record leaves the revision of the bytes unknown:
// the file starts over instead of being continued blindly.
TEST_F(TransferTest, PartialFileWithAnUnreadableRecordStartsOver) {
  const std::string remote = sample(200'000);
  write_file(root_ / "org/name/u.bin", remote);
  const fs::path local = fs::path(save_) / "u.bin";
  const std::string values[] = {std::string("\x01\xfe\0junk", 7), "size=200000", "size=200000\nsize=200000\n", ""};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    fs::remove(local);
    write_file(local, sample(80'050).substr(50));  // another revision's bytes
    ASSERT_EQ(::setxattr(local.c_str(), revision_attribute, value.data(), value.size(), 0), 0);
    requests();
    EXPECT_EQ(transfer(address("u.bin"), save_).result, std::nullopt);
    EXPECT_TRUE(read_file(local) == remote) << "local file differs from the remote one";
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /org/name/u.bin?download=true",
                                                    "GET /org/name/u.bin?download=true bytes=0-"}));
  }
}

// The record file's entries, as on disk.
RecordEntries record_file_of(const std::string& save_dir) {
  const auto text = read_file(fs::path(save_dir) / record_file_name);
  if (!text) return {};
  auto entries = read_record_file_text(*text);
  if (!entries) throw std::runtime_error("the record file is damaged");
  return *entries;
}

// Where the file system refuses user attributes, the revision is recorded in the record file: a
// partial file of one revision is continued only by that revision, never by the next.
TEST_F(TransferTest, RecordFileKeepsRevisionsWhereAttributesAreRefused) {
  const std::string first = sample(100'000);
  const std::string second = sample(100'100).substr(100);  // republished at the same size
  const fs::path local = fs::path(save_) / "w.bin";
  const std::string target = "/org/name/w.bin?download=true";
  const os::AttributeCalls none = quillmoor::testing::failing_attributes<ENOTSUP>;
  write_file(root_ / "org/name/x.bin", sample(1000));
  struct Case {
    std::string name;
    bool republished;   // ETag and Last-Modified both change
    bool renumbered;    // the partial file has another inode since, as vfat and exFAT give on a new mount
    std::string range;  // the rerun asks for
  };
  const Case cases[] = {
      {"same revision", false, false, "bytes=40000-"},
      {"another revision", true, false, "bytes=0-"},
      // Its entry cannot tell the file from another now: never dropped for that, or the bytes
      // would be continued blindly; their revision is unknown, and the file starts over.
      {"another revision, the file renumbered", true, true, "bytes=0-"},
      {"same revision, the file renumbered", false, true, "bytes=0-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root_ / "org/name/w.bin", first);
    fs::remove(local);
    fs::remove(fs::path(save_) / record_file_name);
    ASSERT_TRUE(hub_control(hub().port(), "reset&cut=40000"));
    ASSERT_EQ(transfer(address("w.bin"), save_, none).result, "网络错误");
    ASSERT_EQ(fs::file_size(local), 40'000u);
    EXPECT_EQ(record_of(local), Record{}) << "an attribute was written";
    const RecordEntries recorded = record_file_of(save_);
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_TRUE(recorded.at("w.bin").revision);
    EXPECT_EQ(recorded.at("w.bin").revision->size, first.size());
    EXPECT_TRUE(recorded.at("w.bin").revision->etag && recorded.at("w.bin").revision->last_modified);

    if (c.renumbered) {
      fs::copy_file(local, local.string() + ".copy");
      fs::rename(local.string() + ".copy", local);
      // Another file's record first: the run's first update drops the entries of files gone.
      ASSERT_EQ(transfer(address("x.bin"), save_, none).result, std::nullopt);
    }
    const std::string published = c.republished ? second : first;
    if (c.republished) {
      write_file(root_ / "org/name/w.bin", second);
      fs::last_write_time(root_ / "org/name/w.bin", fs::last_write_time(root_ / "org/name/w.bin") + std::chrono::hours(1));
    }
    ASSERT_TRUE(hub_control(hub().port(), "reset"));
    requests();
    Ran o = transfer(address("w.bin"), save_, none);
    EXPECT_EQ(o.result, std::nullopt) << o.cause;
    EXPECT_TRUE(read_file(local) == published) << "the local file is not the revision the hub serves";
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD " + target, "GET " + target + " " + c.range}));
  }
}

// Where no record can be kept and an older one would speak for the new bytes, none is written.
TEST_F(TransferTest, RecordThatCannotBeKeptStopsTheBody) {
  write_file(root_ / "org/name/n.bin", sample(1000));
  const fs::path local = fs::path(save_) / "n.bin";
  write_file(fs::path(save_) / record_file_name, "quillmoor records 1\npath=n.bin\n");
  Ran o = transfer(address("n.bin"), save_, quillmoor::testing::failing_attributes<ENOTSUP>);
  EXPECT_EQ(o.result, "打开文件失败");
  EXPECT_EQ(o.cause, "\"" + local.string() +
                         "\": its file system refuses the record of its revision as an attribute, and the record file \"" +
                         save_ + "/" + record_file_name +
                         "\" is not one this program wrote whole; remove it, and partial files are continued from their length");
  EXPECT_EQ(read_file(local), "");
  EXPECT_EQ(read_file(fs::path(save_) / record_file_name), "quillmoor records 1\npath=n.bin\n");
}

// A listed path that reaches one of the program's own files, by its name or through a link beneath
// the save directory, is refused: neither taken for complete nor written over.
TEST_F(TransferTest, ProgramsOwnFilesAreNeverWrittenOver) {
  const fs::path save = save_;
  const std::string records_text = "quillmoor records 1\nend\n";
  write_file(save / record_file_name, records_text);
  write_file(save / "c-index.cache", "[]");
  fs::create_symlink(record_file_name, save / "link.bin");
  struct Case {
    std::string rel;
    std::string what;
  };
  const Case cases[] = {
      {record_file_name, "the record file of the files' revisions"},
      {"link.bin", "the record file of the files' revisions"},
      {"c-index.cache", "this run's cache file (the repository's file list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // The same size as the file on disk, which would otherwise pass for complete.
    write_file(root_ / "org/name" / c.rel, std::string(c.rel == "c-index.cache" ? 2 : records_text.size(), 'x'));
    Ran o = transfer(address(c.rel), save_, quillmoor::testing::failing_attributes<ENOTSUP>);
    EXPECT_EQ(o.result, "打开文件失败");
    EXPECT_EQ(o.cause, "\"" + save_ + "/" + c.rel + "\": this path reaches " + c.what +
                           ", which is never written over; save the repository into another directory to fetch this file");
  }
  EXPECT_EQ(read_file(save / record_file_name), records_text);
  EXPECT_EQ(read_file(save / "c-index.cache"), "[]");
}

// Without any record (written by another program, or an older version), a partial file is
// continued as it always was, attributes or not.
TEST_F(TransferTest, FileSystemWithoutUserAttributesContinuesPartialFiles) {
  const std::string remote = sample(200'000);
  write_file(root_ / "org/name/p.bin", remote);
  const fs::path local = fs::path(save_) / "p.bin";
  write_file(local, remote.substr(0, 80'000));
  write_record(local, revision_of(123, {"\"another revision\"", std::nullopt}));
  Ran o = transfer(address("p.bin"), save_, quillmoor::testing::failing_attributes<ENOTSUP>);
  EXPECT_EQ(o.result, std::nullopt);
  EXPECT_TRUE(read_file(local) == remote);
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /org/name/p.bin?download=true",
                                                  "GET /org/name/p.bin?download=true bytes=80000-"}));
}

// Another run writing the same file holds it: this one leaves it alone and says it could not open it.
TEST_F(TransferTest, FileHeldByAnotherRunIsNotTouched) {
  const std::string remote = sample(100'000);
  write_file(root_ / "org/name/h.bin", remote);
  const fs::path local = fs::path(save_) / "h.bin";
  write_file(local, remote.substr(0, 30'000));
  const int other = ::open(local.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  Ran held = transfer(address("h.bin"), save_);
  EXPECT_EQ(held.result, "打开文件失败");
  EXPECT_EQ(held.cause, "\"" + local.string() + "\": held by another run");
  EXPECT_TRUE(read_file(local) == remote.substr(0, 30'000));
  EXPECT_EQ(record_of(local), Record{});

  ::close(other);
  EXPECT_EQ(transfer(address("h.bin"), save_).result, std::nullopt);
  EXPECT_TRUE(read_file(local) == remote);
}

// A link in the save directory that leads out of it (left by mistake, or by someone who shares the
// directory) never leads a write there: the file fails before anything is asked for it, and
// nothing outside changes. Without openat2 every link is refused, also one that stays beneath.
TEST_F(TransferTest, LinksInTheSaveDirectoryNeverLeadWritesOut) {
  write_file(root_ / "org/name/a.bin", sample(100'000));
  write_file(root_ / "org/name/sub/b.bin", sample(5'000));
  write_file(root_ / "org/name/in/c.bin", sample(5'000));
  const fs::path outside = dir_ / "outside", save = save_;
  const std::string out_of = ", which leads out of the save directory",
                    unsafe = ", and this system cannot follow links safely inside the save directory";
  struct Case {
    std::string name;
    std::string link, target;  // made in the save directory
    std::string rel;           // the listed file
    std::string kernel, walk;  // how the link is refused; "" when the file arrives
  };
  const Case cases[] = {
      // Today's opener would append the hub's tail to the 19 bytes and call that done.
      {"a link to a shorter file outside", "a.bin", "../outside/short", "a.bin", out_of, unsafe},
      // ... and would empty the 250,000 bytes to write the file afresh.
      {"a link to a longer file outside", "a.bin", "../outside/long", "a.bin", out_of, unsafe},
      // ... and would make b.bin in the directory outside.
      {"a link to a directory outside", "sub", "../outside/dir", "sub/b.bin", out_of, unsafe},
      {"an absolute link", "a.bin", (outside / "short").string(), "a.bin", out_of, unsafe},
      {"a link that stays beneath", "in", "real", "in/c.bin", "", unsafe},
  };
  for (os::Openat2 openat2 : {os::kernel_openat2, no_openat2}) {
    const bool kernel = openat2 == os::kernel_openat2;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kernel ? "openat2: " : "walk: ") + c.name);
      fs::remove_all(save);
      fs::remove_all(outside);
      fs::create_directories(save / "real");
      write_file(outside / "short", sample(19));
      write_file(outside / "long", sample(250'000));
      fs::create_directories(outside / "dir");
      fs::create_symlink(c.target, save / c.link);
      const auto before = snapshot_of(outside);
      requests();

      Ran o = transfer(address(c.rel), save_, os::system_attributes, openat2);
      const std::string& why = kernel ? c.kernel : c.walk;
      EXPECT_EQ(o.out, start_line(save_ + "/" + c.rel));
      if (why.empty()) {
        EXPECT_EQ(o.result, std::nullopt) << o.cause;
        EXPECT_TRUE(read_file(save / c.rel) == read_file(root_ / "org/name" / c.rel));
      } else {
        EXPECT_EQ(o.result, "打开文件失败");
        EXPECT_EQ(o.cause, "\"" + save_ + "/" + c.rel + "\": \"" + save_ + "/" + c.link +
                               "\" is a symbolic link to \"" + c.target + "\"" + why +
                               "; remove it, or link the whole save directory instead");
        EXPECT_TRUE(requests().empty()) << "a file with no place was asked for";
      }
      EXPECT_EQ(snapshot_of(outside), before);
    }
  }
}

// A link planted at the file's place while its request is under way is refused by the open itself.
TEST_F(TransferTest, LinkPlantedDuringTheRequestIsRefused) {
  const fs::path local = fs::path(save_) / "f.bin", victim = dir_ / "victim";
  write_file(local, "0123");
  write_file(victim, "not yours");
  ScriptServer server([&](const std::string& head, int) {
    if (head.starts_with("HEAD ")) return Reply{head_reply("Content-Length: 10\r\n")};
    fs::remove(local);
    fs::create_symlink("../victim", local);
    return Reply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n456789"};
  });
  Ran o = transfer(server.base() + "/org/name/f.bin?download=true", save_);
  EXPECT_EQ(o.result, "打开文件失败");
  EXPECT_EQ(o.cause, "\"" + local.string() + "\": \"" + local.string() +
                         "\" is a symbolic link to \"../victim\", which leads out of the save directory; remove it, or "
                         "link the whole save directory instead");
  EXPECT_EQ(read_file(victim), "not yours");
}

// The file is checked again once it is held: changed since the decision, it is not written, since
// the request asked for the bytes behind a length it no longer has. A file that was not there
// before the probe is taken as absent without asking again; one that appears meanwhile is a change.
TEST_F(TransferTest, FileChangedSinceTheDecisionIsNotWritten) {
  const fs::path local = fs::path(save_) / "f.bin";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the local file before the run; none: absent
    bool during_probe;                  // the change comes while the probe is under way, else the GET
    std::function<void()> change;       // done by another process while the request is under way
    std::string after;
  };
  const Case cases[] = {
      {"grown", "0123", false, [&] { std::ofstream(local, std::ios::binary | std::ios::app) << "XY"; }, "0123XY"},
      {"cut", "0123", false, [&] { fs::resize_file(local, 2); }, "01"},
      {"recorded as another revision", "0123", false,
       [&] { write_record(local, revision_of(10, {"\"b\"", std::nullopt})); }, "0123"},
      {"appeared while the probe was under way", std::nullopt, true, [&] { write_file(local, "0123"); }, "0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) write_file(local, *c.before);
    ScriptServer server([&](const std::string& head, int) {
      const bool probe = head.starts_with("HEAD ");
      if (probe == c.during_probe) c.change();
      if (probe) return Reply{head_reply("Content-Length: 10\r\nETag: \"a\"\r\n")};
      const std::string from = c.before ? std::to_string(c.before->size()) : "0";
      const std::string body = std::string("0123456789").substr(std::stoul(from));
      return Reply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + from + "-9/10\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    Ran o = transfer(server.base() + "/org/name/f.bin?download=true", save_);
    EXPECT_EQ(o.result, "打开文件失败");
    EXPECT_EQ(o.cause, "\"" + local.string() + "\": changed since it was probed (it now holds " +
                           std::to_string(c.after.size()) + " bytes)");
    EXPECT_EQ(read_file(local), c.after);
    fs::remove(local);
  }
}

// A FIFO at a file's path would hold the run for ever: it is refused without waiting.
TEST_F(TransferTest, FifoAtTheLocalPathIsRefusedWithoutWaiting) {
  write_file(root_ / "org/name/f.bin", sample(1000));
  write_file(root_ / "org/name/e.txt", "");  // a FIFO's size, 0, must not pass for complete
  ::alarm(30);
  for (const char* name : {"f.bin", "e.txt"}) {
    SCOPED_TRACE(name);
    const fs::path local = fs::path(save_) / name;
    ASSERT_EQ(::mkfifo(local.c_str(), 0600), 0);
    Ran o = transfer(address(name), save_);
    EXPECT_EQ(o.result, "打开文件失败");
    EXPECT_EQ(o.cause, "\"" + local.string() + "\": not a regular file");
    EXPECT_TRUE(fs::is_fifo(local));
  }
  ::alarm(0);
}

}  // namespace
}  // namespace quillmoor::download
