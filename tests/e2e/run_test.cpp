// The real program against the test hub: whole runs, reruns, interruptions and fatal stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "download/index_cache.h"
#include "download/listing.h"
#include "os/confinement.h"
#include "support/hidden_icu.h"
#include "support/hub_process.h"
#include "support/program.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace quillmoor::testing;
using quillmoor::download::cache_path;
using quillmoor::download::read_cache;
using quillmoor::os::confinement_offered;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
  return lines;
}

bool any_line_contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_ / "hub";
    // Hub order [b1.txt, d, a2.txt], d holding f3.bin: the walk must give b1, f3, a2.
    repo_ = root_ / "org" / "model";
    files_ = {{"b1.txt", "first file\n"}, {"d/f3.bin", bytes_of(300000, 3)}, {"a2.txt", ""}};
    for (const auto& [rel, content] : files_) write_file(repo_ / rel, content);
    write_file(repo_ / ".order", "b1.txt\nd\na2.txt\n");
    log_ = (scratch_ / "hub.log").string();
  }

  HubProcess& hub(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--root", root_.string(), "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    hub_.emplace(args);
    return *hub_;
  }

  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run_program(args, scratch_.string(), env, scratch_.string());
  }

  void expect_files_identical(const fs::path& save) {
    for (const auto& [rel, content] : files_) {
      EXPECT_EQ(read_file((save / rel).string()), content) << rel;
    }
  }

  // Declared before the hub, which serves from it, so that the hub stops first.
  ScratchDir scratch_dir_{"quillmoor-run-"};
  fs::path scratch_ = scratch_dir_.path(), root_, repo_;
  std::string log_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::optional<HubProcess> hub_;
};

TEST_F(Run, FirstRunDownloadsDepthFirstAndSecondRunSkipsFromCache) {
  auto& h = hub();
  const std::string address = h.url("/models/org/model");
  auto first = run({"--m", address, "--o", "save"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(lines_of(first.out), (std::vector<std::string>{
                                     "开始下载文件： \"save/b1.txt\"", "done",
                                     "开始下载文件： \"save/d/f3.bin\"", "done",
                                     "开始下载文件： \"save/a2.txt\"", "done"}));
  EXPECT_EQ(first.err, "");  // standard error is not a terminal: no progress line
  expect_files_identical(scratch_ / "save");

  // The cache: the written form of the flat list, in download order.
  const std::string cache = read_file((scratch_ / cache_path("save", address)).string());
  auto read = read_cache(cache);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].path, "/org/model/b1.txt");
  EXPECT_EQ((*read)[1].path, "/org/model/d/f3.bin");
  EXPECT_EQ((*read)[1].size, 300000);
  EXPECT_EQ((*read)[2].name, "a2.txt");
  EXPECT_EQ(quillmoor::download::cache_document(*read), cache);

  const std::size_t requests_before = hub_log_lines(log_).size();
  auto second = run({"--m", address, "--o", "save"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(lines_of(second.out), (std::vector<std::string>{
                                      "从缓存文件下载",
                                      "开始下载文件： \"save/b1.txt\"", "文件已经存在，无需下载", "done",
                                      "开始下载文件： \"save/d/f3.bin\"", "文件已经存在，无需下载", "done",
                                      "开始下载文件： \"save/a2.txt\"", "文件已经存在，无需下载", "done"}));
  // The one line on standard error says where the list came from and how to refresh it.
  EXPECT_EQ(second.err, "quillmoor: \"" + cache_path("save", address) +
                            "\" holds the file list of an earlier run and is never refreshed; delete it to fetch the "
                            "listings again\n");
  auto log = hub_log_lines(log_);
  std::vector<std::string> later(log.begin() + static_cast<std::ptrdiff_t>(requests_before), log.end());
  ASSERT_EQ(later.size(), 3u);  // one HEAD per file, nothing else
  for (const auto& line : later) EXPECT_EQ(line.rfind("HEAD ", 0), 0u) << line;
}

TEST_F(Run, KilledMidFileResumesFromLocalLength) {
  files_.push_back({"big.bin", bytes_of(6 << 20, 9)});
  write_file(repo_ / "big.bin", files_.back().second);
  auto& h = hub({"--rate", "3000000"});
  const std::string address = h.url("/models/org/model");
  const fs::path big = scratch_ / "save" / "big.bin";
  {
    Program program({"--m", address, "--o", "save"}, scratch_.string(), {}, scratch_.string());
    for (int i = 0; i < 600; ++i) {
      std::error_code error;
      if (fs::file_size(big, error) > (1u << 20) && !error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    program.kill(SIGKILL);
    EXPECT_EQ(program.wait().status, -SIGKILL);
  }
  const auto kept = fs::file_size(big);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 6u << 20);

  ASSERT_TRUE(hub_control(h.port(), "rate=0"));
  auto again = run({"--m", address, "--o", "save"});
  ASSERT_EQ(again.status, 0) << again.err;
  expect_files_identical(scratch_ / "save");
  EXPECT_TRUE(any_line_contains(hub_log_lines(log_), "range: bytes=" + std::to_string(kept) + "-"));
}

TEST_F(Run, FatalStopsLeaveNoTrace) {
  auto& h = hub();
  struct Case {
    const char* name;
    std::string address;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"address without scheme", "127.0.0.1/models/org/model", "解析模型地址错误"},
      {"bad port", "http://127.0.0.1:99999/models/org/model", "解析模型地址错误"},
      {"no such repository (404 page)", h.url("/models/org/missing"), ""},
  };
  for (const auto& c : cases) {
    const std::size_t requests_before = hub_log_lines(log_).size();
    auto outcome = run({"--m", c.address, "--o", "out/deep"});
    EXPECT_EQ(outcome.status, 101) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_NE(outcome.err.find(c.words), std::string::npos) << c.name << ": " << outcome.err;
    EXPECT_FALSE(fs::exists(scratch_ / "out")) << c.name;
    if (!c.words.empty()) {
      EXPECT_EQ(hub_log_lines(log_).size(), requests_before) << c.name;
    }
  }
}

// A port on loopback where nothing listens.
unsigned short dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Every fatal stop names what went wrong and the address or file concerned, and shows no user
// name or password (each "secret" below is one).
TEST_F(Run, FatalStopsSayWhatHappened) {
  // A value the hub sends where a number belongs: a bidi override, an escape sequence, and more
  // text than a terminal line.
  const std::string hostile_listing =
      R"({"files":[{"name":"a","path":"/org/hostile/a","type":"file","size":")" "\xE2\x80\xAE\\u001b[2J" +
      std::string(1000, 'x') + R"(","mtime":0}]})";
  write_file(root_ / "org/hostile/.listing.json", hostile_listing);
  write_file(root_ / "org/refused/.listing.json", R"({"error":"Repo not found"})");
  auto& h = hub();
  const std::string port = std::to_string(h.port());
  const std::string dead = std::to_string(dead_port());
  HubProcess asks_credentials({"--proxy", "--proxy-auth", "user:right"});
  const std::string auth = std::to_string(asks_credentials.port());
  HubProcess refuses_tunnels({"--proxy", "--proxy-reply", "HTTP/1.1 403 Nope"});
  const std::string refusing = std::to_string(refuses_tunnels.port());
  const std::string listing = "http://127.0.0.1:" + port + "/models/org/model?json=true";
  const std::string json = R"( (Content-Type "application/json; charset=utf-8"))";
  const std::string html = R"( (Content-Type "text/html; charset=utf-8"))";
  const std::string wrong = "; the repository may not exist, or the address may be wrong";
  const std::string credentials = "; the proxy asks for a user name and password: give them in its address, as "
                                  "http://USER:PASSWORD@HOST:PORT, or check the ones given there";
  const std::size_t listing_length =
      std::stoul(header_value(hub_request(h.port(), "GET", "/models/org/model?json=true"), "Content-Length"));
  const std::string cache = "save/" + quillmoor::download::cache_name(h.url("/models/org/model"));

  struct Case {
    std::string situation;
    std::string address;
    std::vector<std::string> env;
    std::string control;  // hub faults for this run
    std::string stderr_line;
    std::string cache = "";  // the cache file's content before the run, when there is one
  };
  const std::vector<Case> cases = {
      {"no such repository: the hub's 404 page", "http://alice:secret@127.0.0.1:" + port + "/models/org/missing", {}, "",
       "解析文件列表失败: http://127.0.0.1:" + port + R"(/models/org/missing?json=true answered 404 "Not Found")" + html +
           " instead of a listing" + wrong},
      {"the hub fails", h.url("/models/org/model"), {}, "get-status=500",
       "解析文件列表失败: " + listing + R"( answered 500 "Internal Server Error")" + html + " instead of a listing" + wrong},
      {"the listing breaks off", h.url("/models/org/model"), {}, "cut=20",
       "获取文件列表失败: " + listing + R"( answered 200 "OK")" + json +
           ", then the answer broke off: connection closed before the end of the body (" +
           std::to_string(listing_length - 20) + " bytes missing)"},
      {"the hub's text in a fault", h.url("/models/org/hostile"), {}, "",
       "解析文件列表失败: http://127.0.0.1:" + port + R"(/models/org/hostile?json=true answered 200 "OK")" + json +
           R"(: invalid type: string "\u{202e}\u{1b}[2J)" + std::string(293, 'x') + "\"\xE2\x80\xA6(707 more bytes)" +
           ", expected i64 at line 1 column " + std::to_string(hostile_listing.find(R"(","mtime")") + 1)},
      {"the hub refuses in JSON", h.url("/models/org/refused"), {}, "",
       "解析文件列表失败: http://127.0.0.1:" + port + R"(/models/org/refused?json=true answered 200 "OK")" + json +
           R"(: the hub says "Repo not found")"},
      {"redirects without end", h.url("/models/org/model"), {}, "redirects=10",
       "获取文件列表失败: " + listing + ": too many redirects (the limit is 9; the 10th redirect came from http://127.0.0.1:" +
           port + "/__redirect/1/models/org/model?json=true)"},
      {"nothing listens at the hub's port", "http://127.0.0.1:" + dead + "/models/org/model", {}, "",
       "获取文件列表失败: http://127.0.0.1:" + dead + "/models/org/model?json=true: cannot connect to 127.0.0.1:" + dead +
           ": Connection refused"},
      {"nothing listens at the proxy's port", h.url("/models/org/model"), {"HTTP_PROXY=http://bob:secret@127.0.0.1:" + dead},
       "", "获取文件列表失败: " + listing + " via proxy http://127.0.0.1:" + dead + ": cannot connect to the proxy: Connection refused"},
      {"a forwarding proxy refuses the credentials", h.url("/models/org/model"),
       {"HTTP_PROXY=http://user:secret@127.0.0.1:" + auth}, "",
       "解析文件列表失败: " + listing + " via proxy http://127.0.0.1:" + auth +
           R"( answered 407 "Proxy Authentication Required" (no Content-Type) instead of a listing)" + credentials},
      {"a tunnelling proxy asks for credentials", "https://127.0.0.1:" + port + "/models/org/model",
       {"HTTPS_PROXY=127.0.0.1:" + auth}, "",
       "获取文件列表失败: https://127.0.0.1:" + port + "/models/org/model?json=true via proxy http://127.0.0.1:" + auth +
           R"(: proxy authentication required (the proxy answered "HTTP/1.1 407 Proxy Authentication Required"))" +
           credentials},
      {"a tunnelling proxy refuses", "https://127.0.0.1:" + port + "/models/org/model", {"HTTPS_PROXY=127.0.0.1:" + refusing},
       "",
       "获取文件列表失败: https://127.0.0.1:" + port + "/models/org/model?json=true via proxy http://127.0.0.1:" + refusing +
           R"(: unsuccessful tunnel (the proxy answered "HTTP/1.1 403 Nope"))"},
      {"an address without a scheme", "hub.example.com/models/a/b", {}, "",
       R"(解析模型地址错误: "hub.example.com/models/a/b": relative URL without a base; the address must start with http:// or https://)"},
      // "localhost:" reads as a scheme of its own: the address parses, and no request can be made.
      {"host and port without a scheme", "localhost:" + port + "/models/org/model", {}, "",
       "获取文件列表失败: localhost:" + port + R"(/models/org/model?json=true: URL scheme is not allowed (scheme "localhost"); )"
                                            "the address must start with http:// or https://"},
      // Credentials without a scheme: the user name reads as one, and the password is never shown.
      {"user and password without a scheme", "bob:secret@127.0.0.1:" + port + "/models/org/model", {}, "",
       "获取文件列表失败: 127.0.0.1:" + port + R"(/models/org/model?json=true: URL scheme is not allowed (scheme "bob"); )"
                                            "the address must start with http:// or https://"},
      {"a port out of range", "http://alice:secret@127.0.0.1:99999/models/org/model", {}, "",
       R"(解析模型地址错误: "http://127.0.0.1:99999/models/org/model": invalid port number)"},
      {"a cache file cut short", h.url("/models/org/model"), {}, "",
       "读取缓存文件失败: \"" + cache + "\": EOF while parsing a value at line 1 column 13; delete this file and the next run "
                                       "fetches the listings again",
       R"([{"name":"a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    fs::remove_all(scratch_ / "save");
    if (!c.cache.empty()) write_file(scratch_ / cache, c.cache);
    ASSERT_TRUE(hub_control(h.port(), "reset&" + c.control));
    auto outcome = run({"--m", c.address, "--o", "save"}, c.env);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.stderr_line + "\n");
    EXPECT_EQ((outcome.out + outcome.err).find("secret"), std::string::npos);
  }
}

// Without ICU (a file first on the loader's path that is no library: empty, or any bytes) a listing
// in GBK stops the run with the library's name before anything is written, never with its names
// all read as U+FFFD into one file; the program's own words still print as they are.
TEST_F(Run, WithoutIcuNothingDegrades) {
  write_file(root_ / "org/cjk/模型.bin", "m");
  write_file(root_ / "org/cjk/说明.md", "s");
  auto& h = hub();
  for (const std::string& library : {std::string(), bytes_of(4096, 7)}) {
    SCOPED_TRACE(library.empty() ? "empty library" : "garbage library");
    const std::string hidden = "LD_LIBRARY_PATH=" + broken_icu_path(scratch_ / "icu", library);
    ASSERT_TRUE(hub_control(h.port(), "reset&encoding=gbk"));
    auto gbk = run({"--m", h.url("/models/org/cjk"), "--o", "gbk"}, {hidden});
    EXPECT_EQ(gbk.status, 101);
    EXPECT_EQ(gbk.out, "");
    EXPECT_EQ(gbk.err.rfind("加载 ICU 库失败: " + std::string(icu_library) + " cannot be loaded (", 0), 0u) << gbk.err;
    EXPECT_NE(gbk.err.find("): it is needed to decode GBK and gb18030 text"), std::string::npos) << gbk.err;
    EXPECT_FALSE(fs::exists(scratch_ / "gbk"));

    ASSERT_TRUE(hub_control(h.port(), "reset&cut=5&only=/org/model/b1.txt"));
    auto own = run({"--m", h.url("/models/org/model"), "--o", "下载"}, {hidden});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(lines_of(own.out), (std::vector<std::string>{
                                     "开始下载文件： \"下载/b1.txt\"", "\"网络错误\"",
                                     "开始下载文件： \"下载/d/f3.bin\"", "done",
                                     "开始下载文件： \"下载/a2.txt\"", "done"}));
    fs::remove_all(scratch_ / "下载");
  }
}

// A failed file keeps its one quoted line on standard output, as scripts read it; the line after it
// on standard error says why.
TEST_F(Run, FailedFilesSayWhyOnStandardError) {
  auto& h = hub();
  // Each file's address is shown without the user name and password it inherits.
  const std::string address = "http://alice:secret@127.0.0.1:" + std::to_string(h.port()) + "/models/org/model";
  auto file = [&](const std::string& rel) { return h.url("/org/model/" + rel + "?download=true"); };
  ASSERT_TRUE(hub_control(h.port(), "head-status=503&retry-after=30&only=/org/model/b1.txt"));
  auto busy = run({"--m", address, "--o", "save"});
  ASSERT_EQ(busy.status, 0) << busy.err;
  EXPECT_EQ(busy.out, "开始下载文件： \"save/b1.txt\"\n\"网络错误\"\n"
                      "开始下载文件： \"save/d/f3.bin\"\ndone\n"
                      "开始下载文件： \"save/a2.txt\"\ndone\n");
  EXPECT_EQ(busy.err, "quillmoor: \"save/b1.txt\": HEAD " + file("b1.txt") +
                          R"( answered 503 "Service Unavailable"; the hub asks to wait 30 seconds before the next try)"
                          "\n");
  EXPECT_EQ(busy.err.find("secret"), std::string::npos);

  // The list comes from the cache file; every file's probe meets a proxy that is not there.
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  auto proxied = run({"--m", address, "--o", "save"}, {"HTTP_PROXY=http://bob:secret@" + dead});
  ASSERT_EQ(proxied.status, 0) << proxied.err;
  std::string out = "从缓存文件下载\n";
  std::string err = "quillmoor: \"" + cache_path("save", address) +
                    "\" holds the file list of an earlier run and is never refreshed; delete it to fetch the listings again\n";
  for (const char* rel : {"b1.txt", "d/f3.bin", "a2.txt"}) {
    out += "开始下载文件： \"save/" + std::string(rel) + "\"\n\"网络错误\"\n";
    err += "quillmoor: \"save/" + std::string(rel) + "\": HEAD " + file(rel) + " via proxy http://" + dead +
           ": cannot connect to the proxy: Connection refused\n";
  }
  EXPECT_EQ(proxied.out, out);
  EXPECT_EQ(proxied.err, err);
  EXPECT_EQ(proxied.err.find("secret"), std::string::npos);
}

TEST_F(Run, CutOffCacheFileStopsBeforeAnyRequest) {
  auto& h = hub();
  const std::string address = h.url("/models/org/model");
  ASSERT_EQ(run({"--m", address, "--o", "save"}).status, 0);
  const fs::path cache = scratch_ / cache_path("save", address);
  std::string content = read_file(cache.string());
  write_file(cache, content.substr(0, content.size() / 2));
  const std::size_t requests_before = hub_log_lines(log_).size();

  auto outcome = run({"--m", address, "--o", "save"});
  EXPECT_EQ(outcome.status, 101);
  EXPECT_NE(outcome.err.find("缓存"), std::string::npos) << outcome.err;
  EXPECT_EQ(hub_log_lines(log_).size(), requests_before);
  EXPECT_EQ(read_file(cache.string()), content.substr(0, content.size() / 2));  // left untouched
}

TEST_F(Run, AddressQueryNeverReachesTheHubAndSpellingsCacheApart) {
  auto& h = hub();
  const std::string plain = h.url("/models/org/model");
  ASSERT_EQ(run({"--m", plain + "?rev=main#readme", "--o", "save"}).status, 0);
  for (const auto& line : hub_log_lines(log_)) {
    EXPECT_EQ(line.find("rev=main"), std::string::npos) << line;
    const bool listing = line.find("/models/") != std::string::npos;
    EXPECT_NE(line.find(listing ? "?json=true " : "?download=true "), std::string::npos) << line;
  }
  ASSERT_EQ(run({"--m", plain + "/", "--o", "save"}).status, 0);
  EXPECT_TRUE(fs::exists(scratch_ / cache_path("save", plain + "?rev=main#readme")));
  EXPECT_TRUE(fs::exists(scratch_ / cache_path("save", plain + "/")));
}

TEST_F(Run, EmptyRepositoryWritesNothing) {
  fs::create_directories(root_ / "org" / "empty" / "sub");
  auto& h = hub();
  auto outcome = run({"--m", h.url("/models/org/empty"), "--o", "save"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(fs::exists(scratch_ / "save"));
}

TEST_F(Run, ListingNamesCannotLeaveTheSaveDirectory) {
  write_file(repo_ / "ok.bin", "ok");
  // Hostile entries: every spelling of a way out of the save directory, and a cycle.
  write_file(repo_ / ".listing.json", R"({"files":[
    {"name":"a","path":"/org/model/../../../escape1","type":"file","size":1,"mtime":0},
    {"name":"b","path":"/org/model/%2e%2e/%2e%2e/%2e%2e/escape2","type":"file","size":1,"mtime":0},
    {"name":"c","path":"/org/model/..\\..\\..\\escape3","type":"file","size":1,"mtime":0},
    {"name":"d","path":"/escape4","type":"file","size":1,"mtime":0},
    {"name":"e","path":"http://127.0.0.1:1/escape5","type":"file","size":1,"mtime":0},
    {"name":"f","path":"/org/model/x/../../../../escape6/y","type":"file","size":1,"mtime":0},
    {"name":"loop","path":"/models/org/model","type":"dir","size":0,"mtime":0},
    {"name":"ok","path":"/org/model/ok.bin","type":"file","size":2,"mtime":0}]})");
  auto& h = hub();
  fs::create_directories(scratch_ / "inside");
  auto outcome = run({"--m", h.url("/models/org/model"), "--o", "inside/save"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(read_file((scratch_ / "inside/save/ok.bin").string()), "ok");
  // Nothing beside the save directory, nothing named escape anywhere outside it.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(scratch_ / "inside")) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"save"});
  for (const auto& e : fs::recursive_directory_iterator(scratch_)) {
    const auto p = e.path().string();
    if (p.find("escape") != std::string::npos) {
      EXPECT_EQ(p.rfind((scratch_ / "inside/save").string(), 0), 0u) << p;
    }
  }
}

// Links that a user, or someone sharing the directory, left in the save directory: each would have
// led a write outside it (a file made in a directory there, a short file there grown with the
// hub's tail and called done, a long one emptied and rewritten). Each file fails with its cause,
// the others arrive, and nothing outside changes.
TEST_F(Run, LinksInTheSaveDirectoryLeadNoWriteOutside) {
  files_.push_back({"w.bin", bytes_of(100'000, 5)});
  write_file(repo_ / "w.bin", files_.back().second);
  write_file(repo_ / ".order", "b1.txt\nd\nw.bin\na2.txt\n");
  const fs::path outside = scratch_ / "outside", save = scratch_ / "save";
  write_file(outside / "short", bytes_of(19, 6));
  write_file(outside / "long", bytes_of(250'000, 7));
  fs::create_directories(outside / "dir");
  fs::create_directories(save);
  fs::create_symlink("../outside/long", save / "b1.txt");
  fs::create_symlink("../outside/dir", save / "d");
  fs::create_symlink("../outside/short", save / "w.bin");
  const auto before = snapshot_of(outside);

  auto& h = hub();
  auto outcome = run({"--m", h.url("/models/org/model"), "--o", "save"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(lines_of(outcome.out), (std::vector<std::string>{
                                       "开始下载文件： \"save/b1.txt\"", "\"打开文件失败\"",
                                       "开始下载文件： \"save/d/f3.bin\"", "\"打开文件失败\"",
                                       "开始下载文件： \"save/w.bin\"", "\"打开文件失败\"",
                                       "开始下载文件： \"save/a2.txt\"", "done"}));
  auto cause = [](const std::string& file, const std::string& link, const std::string& target) {
    return "quillmoor: \"save/" + file + "\": \"save/" + link + "\" is a symbolic link to \"" + target +
           "\", which leads out of the save directory; remove it, or link the whole save directory instead";
  };
  EXPECT_EQ(lines_of(outcome.err), (std::vector<std::string>{cause("b1.txt", "b1.txt", "../outside/long"),
                                                             cause("d/f3.bin", "d", "../outside/dir"),
                                                             cause("w.bin", "w.bin", "../outside/short")}));
  EXPECT_EQ(snapshot_of(outside), before);
  EXPECT_EQ(read_file((save / "a2.txt").string()), "");
  EXPECT_TRUE(fs::is_regular_file(save / cache_path("", h.url("/models/org/model"))));
}

// Makes the kernel answer ENOSYS to Landlock and openat2 in this process from now on, as kernels
// before 5.13 and 5.6 do, and filters in some containers: a seccomp filter, kept across exec.
bool without_landlock_and_openat2() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Code inside the running program tries to get out, on a first run into a save directory that is
// not there yet: in the walk of the listings (its first connection), beside the save directory in
// the directory it is made in; once it has opened its first file for a body, outside. Each time a
// file and a directory made and a program started: the kernel refuses all six, and the run
// completes its files as if nothing had happened.
TEST_F(Run, EscapeFromInsideTheRunIsRefused) {
  if (!confinement_offered()) GTEST_SKIP() << "this kernel has no Landlock (or it is disabled): the run is not confined";
  const fs::path outside = scratch_ / "outside";
  fs::create_directories(outside);
  auto& h = hub();
  // The sanitizers' runtime must otherwise come first among the libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto outcome = run({"--m", h.url("/models/org/model"), "--o", "save"},
                     {"LD_PRELOAD=" QUILLMOOR_ESCAPE_CHECK, "QUILLMOOR_ESCAPE_IN_WALK_TO=" + scratch_.string(),
                      "QUILLMOOR_ESCAPE_TO=" + outside.string(),
                      "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(lines_of(outcome.err), (std::vector<std::string>{
                                       "escape check in the walk: create a file: Permission denied",
                                       "escape check in the walk: make a directory: Permission denied",
                                       "escape check in the walk: execute /bin/true: Permission denied",
                                       "escape check: create a file: Permission denied",
                                       "escape check: make a directory: Permission denied",
                                       "escape check: execute /bin/true: Permission denied"}));
  EXPECT_FALSE(fs::exists(scratch_ / "file"));
  EXPECT_FALSE(fs::exists(scratch_ / "dir"));
  EXPECT_TRUE(fs::is_empty(outside));
  expect_files_identical(scratch_ / "save");
}

// The "NoNewPrivs:" value of a /proc status file: "1" where the confinement was taken.
std::string no_new_privs(const fs::path& status) {
  for (const std::string& line : lines_of(read_file(status)))
    if (line.rfind("NoNewPrivs:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 11));
  return "none";
}

// The confinement holds for the thread that takes it and the threads started after it, never for
// one running already: every thread of a run held in the middle of a file, the resolver's among
// them (the hub is named by a name to resolve), must show it.
TEST_F(Run, EveryThreadOfTheRunIsConfined) {
  if (!confinement_offered()) GTEST_SKIP() << "this kernel has no Landlock (or it is disabled): the run is not confined";
  if (no_new_privs("/proc/self/status") != "0")
    GTEST_SKIP() << "this test runs with no new privileges already: an unconfined thread would not show";
  files_.push_back({"big.bin", bytes_of(1 << 20, 4)});
  write_file(repo_ / "big.bin", files_.back().second);
  write_file(repo_ / ".order", "big.bin\n");
  auto& h = hub({"--rate", "100000"});
  const fs::path big = scratch_ / "save" / "big.bin";
  Program program({"--m", "http://localhost:" + std::to_string(h.port()) + "/models/org/model", "--o", "save"},
                  scratch_.string(), {}, scratch_.string());
  std::error_code error;
  for (int i = 0; i < 600 && !(fs::file_size(big, error) > 0 && !error); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(fs::file_size(big, error), 0u) << program.out();
  std::vector<std::string> threads, confined;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program.pid()) + "/task")) {
    const std::vector<std::string> name = lines_of(read_file(task.path() / "comm"));
    const std::string thread = task.path().filename().string() + " " + (name.empty() ? "?" : name[0]);
    threads.push_back(thread + ": NoNewPrivs " + no_new_privs(task.path() / "status"));
    confined.push_back(thread + ": NoNewPrivs 1");
  }
  EXPECT_GE(threads.size(), 2u) << "the resolver's thread is not running: nothing to check it by";
  EXPECT_EQ(threads, confined);
  program.kill(SIGKILL);
  EXPECT_EQ(program.wait().status, -SIGKILL);
}

// Where the kernel confines the run, a save directory that is not there is made before the first
// request, so that the walk runs confined to it; where it cannot, it is made just before the
// cache file is written, as ever. Either way the run then completes into it.
TEST_F(Run, TheSaveDirectoryIsMadeBeforeTheWalkWhereTheRunIsConfined) {
  auto& h = hub();
  const fs::path save = scratch_ / "new" / "save";
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "without Landlock");
    if (confined && !confinement_offered()) continue;
    fs::remove_all(scratch_ / "new");
    const std::function<void()> unconfined = [] {
      if (!without_landlock_and_openat2()) ::_exit(126);
    };
    const std::vector<std::string> args = {"--m", h.url("/models/org/model"), "--o", "new/save"};
    ASSERT_TRUE(hub_control(h.port(), "reset&stall&only=/models/org/model"));
    const std::size_t requests_before = hub_log_lines(log_).size();
    {
      Program held(args, scratch_.string(), {}, scratch_.string(), confined ? std::function<void()>() : unconfined);
      for (int i = 0; i < 600 && hub_log_lines(log_).size() == requests_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_GT(hub_log_lines(log_).size(), requests_before) << "the listing was never asked for";
      EXPECT_EQ(fs::is_directory(save), confined);
      held.kill(SIGKILL);
      EXPECT_EQ(held.wait().status, -SIGKILL);
    }
    ASSERT_TRUE(hub_control(h.port(), "reset"));
    Program whole(args, scratch_.string(), {}, scratch_.string(), confined ? std::function<void()>() : unconfined);
    const Outcome outcome = whole.wait();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    expect_files_identical(save);
  }
}

// Where the save directory cannot be made before the walk (here a file stands in its way), the
// run goes as it would without the confinement's early start: the walk, then the stop where the
// directory is to be made; an empty repository needs none, and is no stop.
TEST_F(Run, WhereTheSaveDirectoryCannotBeMadeTheWalkStopsAsBefore) {
  fs::create_directories(root_ / "org" / "empty");
  write_file(scratch_ / "blocker", "in the way");
  auto& h = hub();
  struct Case {
    std::string repository;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"/models/org/model", 101, "创建保存目录失败: blocker/save: Not a directory\n"},
      {"/models/org/empty", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    const std::size_t requests_before = hub_log_lines(log_).size();
    auto outcome = run({"--m", h.url(c.repository), "--o", "blocker/save"});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_GT(hub_log_lines(log_).size(), requests_before);
    EXPECT_EQ(read_file(scratch_ / "blocker"), "in the way");
  }
}

// Where the kernel has neither, the run goes as before, unconfined and without a word about it,
// and every link in the save directory is refused, also one that stays beneath it.
TEST_F(Run, WithoutLandlockOrOpenat2EveryLinkIsRefusedAndNothingIsSaid) {
  const fs::path save = scratch_ / "save";
  fs::create_directories(save / "real");
  fs::create_symlink("real", save / "d");
  auto& h = hub();
  Program program({"--m", h.url("/models/org/model"), "--o", "save"}, scratch_.string(), {}, scratch_.string(), [] {
    if (!without_landlock_and_openat2()) ::_exit(126);
  });
  const Outcome outcome = program.wait();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(lines_of(outcome.out), (std::vector<std::string>{
                                       "开始下载文件： \"save/b1.txt\"", "done",
                                       "开始下载文件： \"save/d/f3.bin\"", "\"打开文件失败\"",
                                       "开始下载文件： \"save/a2.txt\"", "done"}));
  EXPECT_EQ(outcome.err, "quillmoor: \"save/d/f3.bin\": \"save/d\" is a symbolic link to \"real\", and this system "
                         "cannot follow links safely inside the save directory; remove it, or link the whole save "
                         "directory instead\n");
  EXPECT_TRUE(fs::is_empty(save / "real"));
}

// Without proxy variables the desktop's settings name the proxy: read as the program ships, by its
// helper program found beside it in the build tree, and used for every request.
TEST_F(Run, DesktopProxySettingsAreUsed) {
  if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"))
    GTEST_SKIP() << "GNOME's proxy schema is not installed";
  auto& h = hub();
  const std::string proxy_log = (scratch_ / "proxy.log").string();
  HubProcess proxy({"--proxy", "--log", proxy_log});
  write_file(scratch_ / "xdg/glib-2.0/settings/keyfile",
             "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=" +
                 std::to_string(proxy.port()) + "\n");
  auto outcome = run({"--m", h.url("/models/org/model"), "--o", "save"},
                     {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + (scratch_ / "xdg").string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  expect_files_identical(scratch_ / "save");
  const auto proxied = hub_log_lines(proxy_log);
  EXPECT_TRUE(any_line_contains(proxied, "GET " + h.url("/models/org/model?json=true")));
  EXPECT_TRUE(any_line_contains(proxied, "HEAD " + h.url("/org/model/b1.txt?download=true")));
}

// A proxy variable that cannot be used is skipped as before, but never without a word: a user who
// counts on it is told, once, where the requests go instead.
TEST_F(Run, UnusableProxyVariablesAreToldAndRequestsGoWhereTheLineSays) {
  auto& h = hub();
  const std::string proxy_log = (scratch_ / "proxy.log").string();
  HubProcess proxy({"--proxy", "--log", proxy_log});
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string err;
    bool proxied;
  };
  const Case cases[] = {
      {"SOCKS in ALL_PROXY", {"ALL_PROXY=socks5://alice:secret@127.0.0.1:1080"},
       "quillmoor: ALL_PROXY is skipped: it names a socks5 proxy, and only http and https proxies are used; requests "
       "go direct\n",
       false},
      {"HTTP_PROXY not an address, http_proxy used", {"HTTP_PROXY=http://[::1", "http_proxy=" + via},
       "quillmoor: HTTP_PROXY is skipped: its value is not a proxy address; http requests go through " + via + "\n", true},
      {"empty values say nothing", {"HTTP_PROXY=", "ALL_PROXY= "}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t proxied_before = hub_log_lines(proxy_log).size();
    fs::remove_all(scratch_ / "save");
    auto outcome = run({"--m", h.url("/models/org/model"), "--o", "save"}, c.env);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, c.err);
    expect_files_identical(scratch_ / "save");
    EXPECT_EQ(hub_log_lines(proxy_log).size() > proxied_before, c.proxied);
  }
}

TEST_F(Run, HttpsEndToEndDirectAndThroughAnAuthenticatingProxy) {
  const std::string certs = (scratch_ / "certs").string();
  ASSERT_EQ(std::system(("sh " QUILLMOOR_SOURCE_DIR "/tools/testhub/make-test-certs.sh " + certs).c_str()), 0);
  auto& h = hub({"--tls", certs + "/localhost.pem", certs + "/localhost.key"});
  const std::string trust = "SSL_CERT_FILE=" + certs + "/ca.pem";
  const std::string address = h.url("/models/org/model");

  // Without trusting the CA the listing cannot be fetched; the stop says where the trust came from
  // and what stopped a named file from giving any.
  const std::string failed = "获取文件列表失败: " + h.url("/models/org/model?json=true") +
                             ": tls handshake failed: certificate verify failed (SSL routines) (unable to get local "
                             "issuer certificate); ";
  const std::string advice = "; to trust a private authority, run with SSL_CERT_FILE=ca.pem (its certificate in PEM "
                             "form), or copy its certificate to /usr/local/share/ca-certificates/ as NAME.crt and run "
                             "update-ca-certificates\n";
  const std::string system_file = X509_get_default_cert_file();
  const std::string system_dir = X509_get_default_cert_dir();
  write_file(scratch_ / "no-certificate.pem", "a certificate belongs here\n");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string says;
  };
  const Case untrusted[] = {
      {"the system's store", {},
       "the trusted authorities come from the system's store, the bundle \"" + system_file + "\" and the directory \"" +
           system_dir + "\""},
      {"a file of another certificate", {"SSL_CERT_FILE=" + certs + "/localhost.pem", "SSL_CERT_DIR=" + certs},
       "the trusted authorities come from SSL_CERT_FILE \"" + certs + "/localhost.pem\" and SSL_CERT_DIR \"" + certs + "\""},
      {"a missing file", {"SSL_CERT_FILE=" + certs + "/none.pem"},
       "SSL_CERT_FILE names \"" + certs + "/none.pem\", which cannot be read: No such file or directory; the trusted "
       "authorities come from the system's directory \"" + system_dir + "\" alone"},
      {"a directory", {"SSL_CERT_FILE=" + certs},
       "SSL_CERT_FILE names \"" + certs + "\", which is not a regular file; the trusted authorities come from the "
       "system's directory \"" + system_dir + "\" alone"},
      {"a file without a certificate", {"SSL_CERT_FILE=" + (scratch_ / "no-certificate.pem").string()},
       "SSL_CERT_FILE names \"" + (scratch_ / "no-certificate.pem").string() + "\", which holds no certificate in PEM "
       "form; the trusted authorities come from the system's directory \"" + system_dir + "\" alone"},
      {"a file of a key alone", {"SSL_CERT_FILE=" + certs + "/localhost.key"},
       "SSL_CERT_FILE names \"" + certs + "/localhost.key\", which holds no certificate in PEM form; the trusted "
       "authorities come from the system's directory \"" + system_dir + "\" alone"},
  };
  // The runs see only the variables each case sets.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  for (const auto& c : untrusted) {
    auto outcome = run({"--m", address, "--o", "untrusted"}, c.env);
    EXPECT_EQ(outcome.status, 101) << c.name;
    EXPECT_EQ(outcome.err, failed + c.says + advice) << c.name;
  }

  auto direct = run({"--m", address, "--o", "direct"}, {trust});
  ASSERT_EQ(direct.status, 0) << direct.err;
  expect_files_identical(scratch_ / "direct");

  const std::string proxy_log = (scratch_ / "proxy.log").string();
  HubProcess proxy({"--proxy", "--proxy-auth", "user:pa ss", "--log", proxy_log});
  const std::string via = "HTTPS_PROXY=http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port());
  auto proxied = run({"--m", address, "--o", "proxied"}, {trust, via});
  ASSERT_EQ(proxied.status, 0) << proxied.err;
  expect_files_identical(scratch_ / "proxied");
  const std::string target = "localhost:" + std::to_string(h.port());
  // base64("user:pa ss")
  EXPECT_TRUE(any_line_contains(hub_log_lines(proxy_log),
                                "CONNECT " + target + " HTTP/1.1\\r\\nHost: " + target +
                                    "\\r\\nProxy-Authorization: Basic dXNlcjpwYSBzcw==\\r\\n\\r\\n"));
}

}  // namespace
