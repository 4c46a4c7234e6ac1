#include "download/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/hub_process.h"
#include "url/url.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::HubProcess;
using quillmoor::testing::hub_control;
using quillmoor::testing::hub_log_lines;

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

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Outcome {
  std::optional<std::string> result;
  std::string out;  // what went to standard output
};

// Runs one transfer to the end, with standard output caught in a file.
Outcome transfer(const std::string& address, const std::string& save_dir) {
  auto parsed = url::parse(address);
  if (!parsed) throw std::runtime_error("bad test address " + address);
  std::fflush(stdout);
  std::FILE* caught = std::tmpfile();
  int saved = ::dup(1);
  ::dup2(::fileno(caught), 1);
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, download_file(*parsed, save_dir, "[1/1]"),
                                      boost::asio::use_future);
  context.run();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  Outcome outcome;
  std::rewind(caught);
  for (int c; (c = std::fgetc(caught)) != EOF;) outcome.out += static_cast<char>(c);
  std::fclose(caught);
  outcome.result = future.get();
  return outcome;
}

std::string start_line(const std::string& local) { return start_text + "\"" + local + "\"\n"; }

// A fresh directory for the hub's tree and the save directory, removed afterwards.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "transfer_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
    save_ = (dir_ / "save").string();
    log_ = (dir_ / "hub.log").string();
    fs::create_directories(root_ / "org" / "name");
    fs::create_directories(save_);
  }
  void TearDown() override { fs::remove_all(dir_); }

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

  fs::path dir_, root_;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path local = fs::path(save_) / "w.bin";
    fs::remove(local);
    if (c.local) write_file(local, *c.local);
    ASSERT_TRUE(hub_control(hub().port(), "reset" + (c.faults.empty() ? "" : "&" + c.faults)));
    requests();

    Outcome o = transfer(address("w.bin"), save_);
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

  Outcome o = transfer(address("sub/c.bin"), save_);
  EXPECT_EQ(o.result, std::nullopt);
  EXPECT_EQ(o.out, start_line(save_ + "/sub/c.bin") + skip_line);
  EXPECT_EQ(read_file(fs::path(save_) / "sub/c.bin"), same_size);
  EXPECT_EQ(requests(), std::vector<std::string>{"HEAD /org/name/sub/c.bin?download=true"});
}

TEST_F(TransferTest, EmptyRemoteFileIsCreatedOrCutToNothing) {
  // The hub refuses every range of an empty file with 416.
  write_file(root_ / "org/name/empty.txt", "");
  for (std::optional<std::string> before : {std::optional<std::string>(), std::optional<std::string>("old")}) {
    fs::path local = fs::path(save_) / "empty.txt";
    if (before) write_file(local, *before);
    Outcome o = transfer(address("empty.txt"), save_);
    EXPECT_EQ(o.result, std::nullopt);
    EXPECT_EQ(read_file(local), "");
    fs::remove(local);
  }
  // An empty local file is complete.
  write_file(fs::path(save_) / "empty.txt", "");
  EXPECT_EQ(transfer(address("empty.txt"), save_).out, start_line(save_ + "/empty.txt") + skip_line);
}

TEST_F(TransferTest, BrokenBodyKeepsItsBytesAndTheNextCallCompletesTheFile) {
  const std::string remote = sample(200'000);
  write_file(root_ / "org/name/big.bin", remote);
  fs::path local = fs::path(save_) / "big.bin";
  ASSERT_TRUE(hub_control(hub().port(), "cut=65000&count=1"));

  Outcome broken = transfer(address("big.bin"), save_);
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

TEST_F(TransferTest, ErrorAnswersNeverReachTheFile) {
  write_file(root_ / "org/name/m.bin", sample(1000));
  struct Case {
    std::string faults;
    std::optional<std::string> local;
    bool gets;  // whether the ranged request goes out
  };
  const Case cases[] = {
      {"head-status=404", std::nullopt, false},
      {"head-status=500", "part", false},
      {"head-no-length", std::nullopt, false},
      {"get-status=404", std::nullopt, true},
      {"get-status=503", "part", true},
      // An error page sent as a success: its length is not the missing length.
      {"get-status=200", std::nullopt, true},
      {"get-status=200", "part", true},
      {"get-status=206", "part", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults + (c.local ? " with a partial local file" : ""));
    fs::path local = fs::path(save_) / "m.bin";
    fs::remove(local);
    if (c.local) write_file(local, *c.local);
    ASSERT_TRUE(hub_control(hub().port(), "reset&" + c.faults));
    requests();

    Outcome o = transfer(address("m.bin"), save_);
    EXPECT_EQ(o.result, "网络错误");
    EXPECT_EQ(o.out, start_line(save_ + "/m.bin"));
    EXPECT_EQ(read_file(local), c.local);
    EXPECT_EQ(requests().size(), c.gets ? 2u : 1u);
  }
}

TEST_F(TransferTest, UnreachableHubIsANetworkFailureEvenForACompleteFile) {
  write_file(root_ / "org/name/c.bin", "0123456789");
  write_file(fs::path(save_) / "c.bin", "0123456789");
  std::string addr = address("c.bin");
  hub().stop();
  Outcome o = transfer(addr, save_);
  EXPECT_EQ(o.result, "网络错误");
  EXPECT_EQ(o.out, start_line(save_ + "/c.bin"));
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
    Outcome o = transfer(std::string(file->href()), save_);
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

  for (std::string rel : {"sub/x.bin", "dir/y.bin"}) {
    SCOPED_TRACE(rel);
    Outcome o = transfer(address(rel), save_);
    EXPECT_EQ(o.result, "打开文件失败");
    EXPECT_EQ(o.out, start_line(save_ + "/" + rel));
  }
  EXPECT_EQ(read_file(fs::path(save_) / "sub"), "a plain file where a directory belongs");

  // No place for the file at all: nothing is announced or asked.
  requests();
  Outcome o = transfer(hub().url("/x.bin?download=true"), save_);
  EXPECT_EQ(o.result, "打开文件失败");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(requests().empty());
}

// A loopback server that answers each connection with the next canned reply, for answers the hub
// does not give. Each reply is sent whole, then the connection is closed.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request heads received so far, first line only.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (const std::string& reply : replies_) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string head_reply(const std::string& length_field) {
  return "HTTP/1.1 200 OK\r\n" + length_field + "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n";
}

TEST_F(TransferTest, OddAnswersNeverPassForTheFile) {
  const std::string remote = "0123456789";
  const std::string size10 = head_reply("Content-Length: 10\r\n");
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // to the probe, then to the ranged request
    std::optional<std::string> before, after;  // the local file
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"size not a plain number", {head_reply("Content-Length: 1e3\r\n")}, std::nullopt, std::nullopt,
       "网络错误"},
      {"size beyond 64 bits", {head_reply("Content-Length: 18446744073709551616\r\n")}, std::nullopt,
       std::nullopt, "网络错误"},
      {"partial answer from another offset",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n" + remote},
       "0123", "0123", "网络错误"},
      {"partial answer without its range",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Length: 6\r\n\r\n456789"}, "0123", "0123", "网络错误"},
      {"partial answer at the offset",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n456789"},
       "0123", remote, std::nullopt},
      {"no content",
       {size10, "HTTP/1.1 204 No Content\r\n\r\n"}, "0123", "0123", "网络错误"},
      {"416 for a file that is not empty",
       {size10, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"}, std::nullopt, std::nullopt,
       "网络错误"},
      // Whole bodies ended by closing the connection: their length shows only at the end, so nothing
      // they bring stays unless they end at the remote size, and bytes on disk are compared, not
      // replaced.
      {"whole body cut short", {size10, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n01234"}, std::nullopt, "",
       "网络错误"},
      {"whole body running past the size", {size10, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789AB"},
       std::nullopt, "", "网络错误"},
      {"whole body of the right size", {size10, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + remote}, "01",
       remote, std::nullopt},
      {"page with a success status over a partial file",
       {size10, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<p>"}, "0123", "0123", "网络错误"},
      {"whole body repeating the partial file, cut short",
       {size10, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n012345"}, "0123", "0123", "网络错误"},
      {"whole body of the right size differing from the partial file",
       {size10, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcdefghij"}, "0123", "0123", "网络错误"},
      // A declared length, or a partial answer at the requested offset, vouches for the body: what
      // arrived before a break stays.
      {"partial answer cut short",
       {size10, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nConnection: close\r\n\r\n45"},
       "0123", "012345", "网络错误"},
      {"declared whole body cut short",
       {size10, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n01234"}, std::nullopt,
       "01234", "网络错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path local = fs::path(save_) / "f.bin";
    fs::remove(local);
    if (c.before) write_file(local, *c.before);
    CannedServer server(c.replies);
    Outcome o = transfer(server.url("/org/name/f.bin?download=true"), save_);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(read_file(local), c.after);
    EXPECT_EQ(server.requests().size(), c.replies.size());
  }
}

TEST_F(TransferTest, PathNamingTheSaveDirectoryItselfCannotBeOpened) {
  // /org/name leaves nothing beneath the save directory: the local path is the directory.
  CannedServer server({head_reply("Content-Length: 4\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"});
  Outcome o = transfer(server.url("/org/name?download=true"), save_);
  EXPECT_EQ(o.result, "打开文件失败");
  EXPECT_EQ(o.out, start_line(save_ + "/"));
  EXPECT_TRUE(fs::is_empty(save_));
}

TEST_F(TransferTest, FullDiskIsAWriteFailureAndKeepsWhatWasWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  fs::path small = dir_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  const std::string remote = sample(3 << 20);
  write_file(root_ / "org/name/huge.bin", remote);

  Outcome o = transfer(address("huge.bin"), small.string());
  auto kept = read_file(small / "huge.bin");
  ::umount(small.c_str());

  EXPECT_EQ(o.result, "文件写入失败");
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->size(), 0u);
  EXPECT_TRUE(*kept == remote.substr(0, kept->size()));
}

}  // namespace
}  // namespace quillmoor::download
