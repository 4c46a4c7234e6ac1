// The test hub itself: other end-to-end tests trust its listings, ranges, faults and log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/ssl.h>

#include "support/files.h"
#include "support/hub_process.h"
#include "support/scratch_dir.h"

namespace quillmoor::testing {
namespace {

namespace fs = std::filesystem;

// Both halves hold the bytes as received. Chunk sizes therefore stay in the body, and a test can
// compare the framing as well as the content.
struct Answer {
  std::string head;  // status line and header fields
  std::string body;
};

// Cuts at the first blank line. Keeping two of its four bytes leaves every header field, the last
// one too, with its CRLF, so a search for "Content-Length: 10\r\n" matches wherever the field
// stands. "A\r\n\r\nB" gives head "A\r\n" and body "B".
Answer split(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  // With no blank line the whole text counts as head, so the failure messages that print the head
  // still show what arrived.
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

// GoogleTest builds a new fixture object for each test, so each one has its own tree and log and
// may rewrite files without disturbing the others.
class TestHub : public ::testing::Test {
 protected:
  // Tests rely on these exact sizes: a.txt has 6 bytes and "b c.bin" has 10. Each digit in the
  // latter equals its own offset, so a body such as "234" shows at once which range was served.
  // The space in that name makes requests spell it %20.
  void SetUp() override {
    root_ = scratch_ / "root";
    write_file(root_ / "org/model/a.txt", "hello\n");
    write_file(root_ / "org/model/sub/b c.bin", "0123456789");
    // Names sub before a.txt, against alphabetical order, so that a listing merely sorted by name
    // fails the order test. The directory "empty" is left out on purpose: it is expected after the
    // named entries.
    write_file(root_ / "org/model/.order", "sub\na.txt\n");
    write_file(root_ / "org/model/.hidden", "never listed");
    fs::create_directories(root_ / "org/model/empty");
    write_file(root_ / "org/hostile/.listing.json", R"({"files":[{"name":"..","path":"/..","type":"dir"}]})");
    // Sits beside the root, so a request for /org/model/../../../secret would reach it if the dots
    // were followed: two steps climb to the root and the third leaves it.
    write_file(scratch_ / "secret", "outside the root");
    log_ = (scratch_ / "hub.log").string();
  }

  // Extra options follow the root and the log file. The caller learns the port from the returned
  // object and must keep that object for as long as it sends requests.
  HubProcess start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--root", root_.string(), "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    return HubProcess(args);
  }

  // Must stay declared before scratch_, whose initialiser calls path() on it. Members are
  // initialised in the order of declaration, whatever order the code that uses them suggests.
  ScratchDir scratch_dir_{"testhub-"};
  fs::path scratch_ = scratch_dir_.path(), root_;
  std::string log_;
};

TEST_F(TestHub, ListsInOrderFileOrderWithoutDotfiles) {
  HubProcess hub = start();
  Answer top = split(hub_request(hub.port(), "GET", "/models/org/model?json=true"));
  EXPECT_NE(top.head.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << top.head;
  EXPECT_EQ(top.body.find(".hidden"), std::string::npos);
  EXPECT_EQ(top.body.find(".order"), std::string::npos);
  // A directory's path carries the /models prefix and a file's does not, so each can be requested
  // as it stands: the first answers with a listing, the second with the file's bytes.
  const auto sub = top.body.find(R"("name":"sub","path":"/models/org/model/sub","type":"dir")");
  const auto a = top.body.find(R"("name":"a.txt","path":"/org/model/a.txt","type":"file","size":6)");
  const auto empty = top.body.find(R"("name":"empty","path":"/models/org/model/empty","type":"dir")");
  // These three must stop the test: npos is the largest value of its type, so a missing a.txt
  // would let the comparison of sub with a pass.
  ASSERT_NE(sub, std::string::npos) << top.body;
  ASSERT_NE(a, std::string::npos) << top.body;
  ASSERT_NE(empty, std::string::npos) << top.body;
  EXPECT_LT(sub, a);
  EXPECT_LT(a, empty);

  // File names are listed raw: the client encodes them.
  Answer nested = split(hub_request(hub.port(), "GET", "/models/org/model/sub/?json=true"));
  // The request ends its directory in a slash, yet the path in the answer must not contain a
  // double one.
  EXPECT_NE(nested.body.find(R"("path":"/org/model/sub/b c.bin")"), std::string::npos) << nested.body;

  Answer crafted = split(hub_request(hub.port(), "GET", "/models/org/hostile?json=true"));
  // Compared whole, because a directory's .listing.json must be sent exactly as written, with its
  // ".." entry neither dropped nor normalised.
  EXPECT_EQ(crafted.body, R"({"files":[{"name":"..","path":"/..","type":"dir"}]})");
}

TEST_F(TestHub, AnswersPagesFilesAndRanges) {
  HubProcess hub = start();
  // The status must open the head, while the header may stand anywhere in it. An empty header
  // matches any head and an empty body is not compared. Of ten bytes, "bytes=3-" leaves offsets 3
  // to 9, seven bytes. Offset 10 is the first past the end, hence 416.
  struct Case {
    std::string method, target, headers, status, header, body;
  } cases[] = {
      {"GET", "/models/org/model", "", "HTTP/1.1 200", "text/html", ""},
      {"GET", "/models/org/nothing?json=true", "", "HTTP/1.1 404", "text/html", ""},
      {"GET", "/nowhere", "", "HTTP/1.1 404", "text/html", ""},
      {"HEAD", "/org/model/sub/b%20c.bin?download=true", "", "HTTP/1.1 200", "Content-Length: 10\r\n", ""},
      {"HEAD", "/org/model/a.txt", "", "HTTP/1.1 200", "Accept-Ranges: bytes\r\n", ""},
      {"GET", "/org/model/a.txt?download=true", "", "HTTP/1.1 200", "Content-Length: 6\r\n", "hello\n"},
      {"GET", "/org/model/sub/b%20c.bin", "Range: bytes=3-\r\n", "HTTP/1.1 206", "Content-Range: bytes 3-9/10\r\n",
       "3456789"},
      {"GET", "/org/model/sub/b%20c.bin", "Range: bytes=2-4\r\n", "HTTP/1.1 206", "Content-Length: 3\r\n", "234"},
      {"GET", "/org/model/sub/b%20c.bin", "Range: bytes=0-\r\n", "HTTP/1.1 206", "Content-Range: bytes 0-9/10\r\n",
       "0123456789"},
      {"GET", "/org/model/sub/b%20c.bin", "Range: bytes=10-\r\n", "HTTP/1.1 416", "Content-Range: bytes */10\r\n",
       ""},
      // Nothing may leave the root, however it is spelled.
      {"GET", "/org/model/../../../secret", "", "HTTP/1.1 404", "", ""},
      {"GET", "/org/model/%2e%2e/%2E%2E/%2e%2e/secret", "", "HTTP/1.1 404", "", ""},
      {"GET", "/org/model/..%2f..%2f..%2fsecret", "", "HTTP/1.1 404", "", ""},
      {"GET", "/org/model/sub", "", "HTTP/1.1 404", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    Answer answer = split(hub_request(hub.port(), c.method, c.target, c.headers));
    // Searching backwards from position 0 can match only at position 0, so this is a test for a
    // prefix. The same idiom is used in the tests below.
    EXPECT_EQ(answer.head.rfind(c.status, 0), 0u) << answer.head;
    EXPECT_NE(answer.head.find(c.header), std::string::npos) << answer.head;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    // Checked for every row, even where no body is expected, so content from beyond the root is
    // caught whatever the status says.
    EXPECT_EQ(answer.body.find("outside the root"), std::string::npos);
  }
}

TEST_F(TestHub, FaultsSwitchedAtRunTime) {
  HubProcess hub = start();
  const std::string file = "/org/model/sub/b%20c.bin";
  // One hub serves all rows. A row passes if expected_head occurs in the head and absent_from_head
  // does not. With slice=3 a request for "bytes=2-" gets offsets 2 to 4 of 10, and the expected
  // text also fixes the order of the two fields. Chunked bodies are compared with their framing:
  // "a" is hexadecimal for the ten bytes that follow, and the chunk of size 0 ends the body.
  struct Case {
    std::string control, method, target, headers, expected_head, absent_from_head, body;
  } cases[] = {
      {"get-status=500", "GET", file, "", "HTTP/1.1 500", "", ""},
      {"head-status=404", "HEAD", file, "", "HTTP/1.1 404", "", ""},
      {"get-status=503&retry-after=120", "GET", file, "", "Retry-After: 120\r\n", "", ""},
      {"retry-after=120", "GET", file, "", "HTTP/1.1 200", "Retry-After", "0123456789"},
      {"no-accept-ranges", "HEAD", file, "", "HTTP/1.1 200", "Accept-Ranges", ""},
      {"head-no-length", "HEAD", file, "", "HTTP/1.1 200", "Content-Length", ""},
      {"no-etag", "HEAD", file, "", "Last-Modified: ", "ETag", ""},
      {"no-last-modified", "GET", file, "", "ETag: ", "Last-Modified", "0123456789"},
      {"head-etag=%22old%22", "HEAD", file, "", "ETag: \"old\"\r\n", "", ""},
      {"head-etag=%22old%22", "GET", file, "", "ETag: \"", "\"old\"", "0123456789"},
      // Any bytes, obs-text among them, on HEAD and GET alike; head-etag still wins on HEAD.
      {"etag=%22A%E9t%E9%22", "GET", file, "", "ETag: \"A\xe9t\xe9\"\r\n", "", "0123456789"},
      {"etag=%22A%E9t%E9%22", "HEAD", file, "", "ETag: \"A\xe9t\xe9\"\r\n", "", ""},
      {"etag=%22new%22&head-etag=%22old%22", "HEAD", file, "", "ETag: \"old\"\r\n", "\"new\"", ""},
      {"head-length=99", "HEAD", file, "", "Content-Length: 99\r\n", "", ""},
      {"head-length=99", "GET", file, "", "Content-Length: 10\r\n", "", "0123456789"},
      {"slice=3", "GET", file, "Range: bytes=2-\r\n", "Content-Range: bytes 2-4/10\r\nContent-Length: 3\r\n", "",
       "234"},
      {"slice=3", "GET", file, "", "HTTP/1.1 200", "Content-Range", "0123456789"},
      {"no-length", "GET", file, "Range: bytes=2-\r\n", "Content-Range: bytes 2-9/10\r\n", "Content-Length",
       "23456789"},
      {"no-length=chunked", "GET", file, "", "Transfer-Encoding: chunked\r\n", "Content-Length",
       "a\r\n0123456789\r\n0\r\n\r\n"},
      {"no-length", "HEAD", file, "", "Content-Length: 10\r\n", "", ""},
      {"ignore-range", "GET", file, "Range: bytes=5-\r\n", "HTTP/1.1 200", "Content-Range", "0123456789"},
      {"extra-headers=3", "GET", file, "", "X-Filler-2: ", "", "0123456789"},
      {"redirects=2", "GET", file + "?download=true", "", "Location: /__redirect/1/org/model/sub/b%20c.bin?download=true\r\n",
       "", ""},
      {"redirects=1&redirect-port=7&redirect-scheme=https", "GET", file, "",
       "Location: https://127.0.0.1:7/__redirect/0/org/model/sub/b%20c.bin\r\n", "", ""},
      {"no-charset", "GET", "/models/org/model?json=true", "", "Content-Type: application/json\r\n", "charset", ""},
      {"charset=gbk", "GET", "/models/org/model?json=true", "", "charset=gbk\r\n", "", ""},
      // Limited to another path: this request is untouched.
      {"get-status=500&only=/org/model/a.txt", "GET", file, "", "HTTP/1.1 200", "", "0123456789"},
      {"head-no-length&only=/org/model/a.txt", "HEAD", file, "", "Content-Length: 10\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    // The reset clears what the row before switched on. Without it the 503 of the third row would
    // still hold in the fourth, which expects a lone retry-after to leave a plain 200.
    ASSERT_TRUE(hub_control(hub.port(), "reset&" + c.control));
    Answer answer = split(hub_request(hub.port(), c.method, c.target, c.headers));
    EXPECT_NE(answer.head.find(c.expected_head), std::string::npos) << answer.head;
    // The guard is needed because find() reports an empty string at position 0, which would fail
    // every row that has nothing to exclude.
    if (!c.absent_from_head.empty()) {
      EXPECT_EQ(answer.head.find(c.absent_from_head), std::string::npos) << answer.head;
    }
    // An empty body means "not compared" here, not "expected to be empty".
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // An unknown fault must be refused. Otherwise a misspelt control in some test would go
  // unnoticed, and the test would run against a hub without faults.
  EXPECT_FALSE(hub_control(hub.port(), "no-such-fault=1"));
}

// Tests publish a new revision of a file by writing it anew: its validators follow its bytes.
TEST_F(TestHub, ValidatorsFollowTheFile) {
  HubProcess hub = start();
  const std::string file = "/org/model/sub/b%20c.bin";
  const Answer before = split(hub_request(hub.port(), "HEAD", file));
  const std::string etag = header_value(before.head, "ETag");
  EXPECT_EQ(etag.size(), 18u) << before.head;
  EXPECT_NE(header_value(before.head, "Last-Modified").find(" GMT"), std::string::npos) << before.head;
  // A partial answer must carry the same ETag as the whole file, since a client that resumes
  // compares the two to learn whether its first part is still good.
  EXPECT_EQ(header_value(split(hub_request(hub.port(), "GET", file, "Range: bytes=3-\r\n")).head, "ETag"), etag);

  // The new content has the same name and the same ten bytes of length, so neither can account for
  // a changed ETag. The hub keeps running, which shows that the value is not fixed at its start.
  write_file(root_ / "org/model/sub/b c.bin", "9876543210");
  EXPECT_NE(header_value(split(hub_request(hub.port(), "HEAD", file)).head, "ETag"), etag);
}

// An endless body is read only so far: the test takes the first bytes and hangs up.
TEST_F(TestHub, EndlessBodiesRepeatTheAnswerForEver) {
  HubProcess hub = start();
  // The range is either empty or a complete header line with its CRLF. "bytes=5-" picks "56789",
  // and that answer is what repeats: bare as "5678956789", or with each copy in a chunk of its
  // own, headed by its size 5.
  struct Case {
    std::string control, range, framing;
    std::string body_start;  // past the head, as sent (chunk sizes included)
  };
  const Case cases[] = {
      {"endless", "", "Connection: close", "01234567890123456789"},
      {"endless=close", "Range: bytes=5-\r\n", "Connection: close", "5678956789"},
      {"endless=chunked", "Range: bytes=5-\r\n", "Transfer-Encoding: chunked", "5\r\n56789\r\n5\r\n56789\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control + " " + c.range);
    ASSERT_TRUE(hub_control(hub.port(), "reset&" + c.control));
    int fd = connect_loopback(hub.port());
    ASSERT_GE(fd, 0);
    // The last CRLF makes the blank line that ends the request, whether or not a range line comes
    // before it.
    const std::string request = "GET /org/model/sub/b%20c.bin HTTP/1.1\r\nHost: x\r\n" + c.range + "\r\n";
    // MSG_NOSIGNAL turns a connection closed by the hub into a failed send. The default is a
    // SIGPIPE, which would end the whole test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string raw;
    char buffer[4096];
    // Reads until the head is complete and 4000 bytes follow it. The test for npos must come
    // first: npos + 4 + 4000 wraps round to 4003, a bound that means nothing while the head is
    // still incomplete.
    while (raw.find("\r\n\r\n") == std::string::npos || raw.size() < raw.find("\r\n\r\n") + 4 + 4000) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Leaves the loop when the hub hangs up or the read fails. The body is then too short, and
      // the size check below reports it.
      if (n <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const Answer answer = split(raw);
    EXPECT_NE(answer.head.find(c.framing), std::string::npos) << answer.head;
    EXPECT_EQ(answer.head.find("Content-Length"), std::string::npos) << answer.head;
    EXPECT_GE(answer.body.size(), 4000u);
    // The first expected start is twenty digits long, twice the file, so it cannot match unless
    // the content really repeats.
    EXPECT_TRUE(answer.body.starts_with(c.body_start)) << answer.body.substr(0, 40);
  }
}

TEST_F(TestHub, RedirectChainEndsAtTheFile) {
  // The number in the path counts the redirects still to come, so the position in the chain
  // travels in the URL. With 2, the plain path leads to 1, that leads to 0, and 0 serves the file.
  // The test follows each hop by hand.
  HubProcess hub = start({"--redirects", "2"});
  Answer first = split(hub_request(hub.port(), "GET", "/org/model/a.txt"));
  EXPECT_NE(first.head.find("Location: /__redirect/1/org/model/a.txt\r\n"), std::string::npos) << first.head;
  Answer second = split(hub_request(hub.port(), "GET", "/__redirect/1/org/model/a.txt"));
  EXPECT_NE(second.head.find("Location: /__redirect/0/org/model/a.txt\r\n"), std::string::npos) << second.head;
  Answer last = split(hub_request(hub.port(), "GET", "/__redirect/0/org/model/a.txt"));
  EXPECT_EQ(last.head.rfind("HTTP/1.1 200", 0), 0u) << last.head;
  EXPECT_EQ(last.body, "hello\n");
  // No hop answers HEAD with a body: a client reusing the connection would take it for the next answer.
  for (const char* target : {"/org/model/a.txt", "/__redirect/1/org/model/a.txt", "/__redirect/x/org/model/a.txt"})
    EXPECT_EQ(split(hub_request(hub.port(), "HEAD", target)).body, "") << target;
}

// HEAD faults concern HEADs only: the GETs between them use up none of the count.
TEST_F(TestHub, HeadWithoutLengthLimitedByCount) {
  HubProcess hub = start();
  const std::string file = "/org/model/sub/b%20c.bin";
  // The path is percent-encoded here because it travels in a query. Given as a command-line
  // option, as in the stall test below, it is written with a plain space.
  ASSERT_TRUE(hub_control(hub.port(), "head-no-length&count=1&only=/org/model/sub/b%20c.bin"));
  // This GET and the HEAD of another file must come before the HEAD that loses its length. If
  // either used up the single count, that later HEAD would still carry a Content-Length and the
  // test would fail.
  EXPECT_NE(split(hub_request(hub.port(), "GET", file)).head.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_NE(split(hub_request(hub.port(), "HEAD", "/org/model/a.txt")).head.find("Content-Length: 6\r\n"),
            std::string::npos);
  EXPECT_EQ(split(hub_request(hub.port(), "HEAD", file)).head.find("Content-Length"), std::string::npos);
  // The count of one is now spent, so the same request gets its length back.
  EXPECT_NE(split(hub_request(hub.port(), "HEAD", file)).head.find("Content-Length: 10\r\n"), std::string::npos);
}

TEST_F(TestHub, CutFaultLimitedByCountThenServesWhole) {
  HubProcess hub = start();
  // The fault sends four bytes of the body and then stops, for one matching request.
  ASSERT_TRUE(hub_control(hub.port(), "cut=4&count=1&only=/org/model/sub/b%20c.bin"));
  // Other paths do not use up the count.
  EXPECT_EQ(split(hub_request(hub.port(), "GET", "/org/model/a.txt")).body, "hello\n");
  Answer cut = split(hub_request(hub.port(), "GET", "/org/model/sub/b%20c.bin"));
  // The head still promises all ten bytes. That is what lets a client tell a cut transfer from a
  // short file.
  EXPECT_NE(cut.head.find("Content-Length: 10\r\n"), std::string::npos) << cut.head;
  EXPECT_EQ(cut.body, "0123");
  EXPECT_EQ(split(hub_request(hub.port(), "GET", "/org/model/sub/b%20c.bin")).body, "0123456789");
}

// A listing body that never ends, for the client's bound on what it reads: a megabyte of it is
// as good as any amount.
TEST_F(TestHub, EndlessListingNeverEnds) {
  HubProcess hub = start({"--endless-listing", "--only", "/models/org/model"});
  int fd = connect_loopback(hub.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /models/org/model?json=true HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buffer[65536];
  // The size is tested before the next read, so the loop stops at a megabyte without waiting for
  // more. The last read may overshoot that by up to 65535 bytes.
  for (ssize_t n; raw.size() < (1u << 20) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // Tells a listing that goes on from one that ended early, since the loop above also stops when
  // the hub hangs up.
  ASSERT_GE(raw.size(), 1u << 20);
  Answer answer = split(raw);
  EXPECT_EQ(answer.head.rfind("HTTP/1.1 200", 0), 0u) << answer.head;
  EXPECT_EQ(answer.head.find("Content-Length"), std::string::npos) << answer.head;
  EXPECT_EQ(answer.body.rfind(R"({"files":[{"name":"x","path":"/x","type":"file","size":1,"mtime":0},)", 0), 0u);
  // Other listings are not concerned.
  EXPECT_NE(split(hub_request(hub.port(), "GET", "/models/org/model/sub?json=true")).head.find("Content-Length"), std::string::npos);
}

TEST_F(TestHub, HelpGoesToStandardOutput) {
  // Errors are thrown away, so a usage text printed to the wrong stream leaves the output empty
  // and fails the checks below.
  FILE* pipe = ::popen((hub_binary() + " --help 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose() returns a wait status, not an exit code. The code may be taken from it only after a
  // normal exit, which is why WIFEXITED comes first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out.rfind("usage: testhub --root ROOT", 0), 0u) << out;
  EXPECT_NE(out.find("--endless-listing"), std::string::npos) << out;
}

TEST_F(TestHub, ListingInAnotherEncodingWithByteOrderMark) {
  write_file(root_ / "org/model/模型.md", "x");
  // Encoding and mark are set apart from each other, so they can contradict: here the bytes of a
  // UTF-8 mark stand before text in GBK.
  HubProcess hub = start({"--encoding", "gbk", "--bom", "utf-8"});
  Answer answer = split(hub_request(hub.port(), "GET", "/models/org/model?json=true"));
  EXPECT_NE(answer.head.find("charset=gbk\r\n"), std::string::npos) << answer.head;
  ASSERT_EQ(answer.body.rfind("\xEF\xBB\xBF{", 0), 0u);
  EXPECT_NE(answer.body.find("\xC4\xA3\xD0\xCD.md"), std::string::npos);  // 模型 in GBK
}

TEST_F(TestHub, LogsEachRequestWithItsHeaders) {
  {
    // The inner block destroys the hub before its log is read.
    HubProcess hub = start();
    hub_request(hub.port(), "HEAD", "/org/model/a.txt?download=true", "User-Agent: probe\r\n");
    hub_request(hub.port(), "GET", "/org/model/a.txt?download=true", "range: bytes=3-\r\n");
  }
  auto lines = hub_log_lines(log_);
  // Exactly two lines for two requests: starting the hub must leave no entry of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("HEAD /org/model/a.txt?download=true | Host: 127.0.0.1:", 0), 0u) << lines[0];
  // The test passes only User-Agent. Host and Connection are added by hub_request, and the log
  // must show them too.
  EXPECT_NE(lines[0].find(" | User-Agent: probe | Connection: close"), std::string::npos) << lines[0];
  // The field name was sent in lower case and must be logged that way, so the log shows what the
  // client really wrote.
  EXPECT_NE(lines[1].find(" | range: bytes=3- | "), std::string::npos) << lines[1];
}

TEST_F(TestHub, ServesSeveralConnectionsAtOnce) {
  HubProcess hub = start({"--stall", "--only", "/org/model/sub/b c.bin"});
  // A stalled connection must not hold up the others.
  int stalled = connect_loopback(hub.port());
  ASSERT_GE(stalled, 0);
  const std::string request = "GET /org/model/sub/b%20c.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(stalled, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Sent while the first connection is still open and unanswered. A hub that handled one
  // connection at a time would not get round to this request.
  EXPECT_EQ(split(hub_request(hub.port(), "GET", "/org/model/a.txt")).body, "hello\n");
  pollfd p{stalled, POLLIN, 0};
  // Zero means that 200 milliseconds passed without an event. A hang-up would also make the socket
  // readable, so this rules out both an answer and a closed connection, and proves that the stall
  // was in force.
  EXPECT_EQ(::poll(&p, 1, 200), 0);  // still nothing sent on the stalled one
  ::close(stalled);
}

// HEAD over TLS, verifying the hub's certificate against the test CA as a client would.
std::string tls_head(unsigned short port, const std::string& ca, const std::string& target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // A new context trusts no authority until one is loaded, so only certificates that lead back to
  // this CA are accepted.
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  // Makes the handshake itself fail when the chain does not verify. A client context otherwise
  // carries on regardless.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = connect_loopback(port);
  std::string answer;
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, "localhost");
  // The line above only tells the server which name is wanted. This one has the certificate
  // checked against that name; without it any certificate issued by the CA would pass.
  SSL_set1_host(ssl, "localhost");
  // The steps run in order and stop at the first failure. The answer then stays empty, which the
  // caller sees as a missing status line.
  if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    std::string request = "HEAD " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd() leaves the descriptor with its caller, so SSL_free() does not close it.
  if (fd >= 0) ::close(fd);
  return answer;
}

TEST_F(TestHub, ServesHttpsWithTheTestCertificate) {
  const std::string certs = (scratch_ / "certs").string();
  ASSERT_EQ(std::system(("sh " QUILLMOOR_SOURCE_DIR "/tools/testhub/make-test-certs.sh " + certs).c_str()), 0);
  HubProcess hub = start({"--tls", certs + "/localhost.pem", certs + "/localhost.key"});
  EXPECT_EQ(hub.origin(), "https://localhost:" + std::to_string(hub.port()));
  std::string answer = tls_head(hub.port(), certs + "/ca.pem", "/org/model/a.txt");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: 6\r\n"), std::string::npos) << answer;
}

TEST_F(TestHub, ProxyTunnelsAndForwardsOnlyToLoopback) {
  // This hub is the server behind the proxy. Each row below starts a second process as the proxy
  // itself.
  HubProcess hub = start();
  const std::string target = "127.0.0.1:" + std::to_string(hub.port());
  // Asks for the connection to be closed, so that an exchange through the tunnel comes to an end.
  const std::string get = "GET /org/model/a.txt HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
  const std::string auth = "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";  // user:secret
  struct Case {
    std::vector<std::string> options;
    std::string request, answer_start, answer_end;
  } cases[] = {
      {{}, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + get,
       "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n", "\r\n\r\nhello\n"},
      {{}, "CONNECT localhost:" + std::to_string(hub.port()) + " HTTP/1.1\r\n\r\n" + get,
       "HTTP/1.1 200 Connection established\r\n", "hello\n"},
      {{}, "GET http://" + target + "/org/model/a.txt?download=true HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "hello\n"},
      {{}, "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403", ""},
      {{}, "CONNECT 10.0.0.1:" + std::to_string(hub.port()) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403", ""},
      {{}, "GET http://example.com/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403", ""},
      {{"--proxy-auth", "user:secret"}, "CONNECT " + target + " HTTP/1.1\r\n\r\n", "HTTP/1.1 407", ""},
      {{"--proxy-auth", "user:secret"}, "CONNECT " + target + " HTTP/1.1\r\n" + auth + "\r\n" + get,
       "HTTP/1.1 200 Connection established\r\n", "hello\n"},
      {{"--proxy-reply", "HTTP/1.1 503 Nope"}, "CONNECT " + target + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 503 Nope\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::vector<std::string> args = {"--proxy"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // A new proxy for each row, because authentication and the fixed reply are set on its command
    // line.
    HubProcess proxy(args);
    std::string answer = raw_exchange(proxy.port(), c.request);
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with(c.answer_end)) << answer;
  }
}

TEST_F(TestHub, ProxyLogsTheRequestHeadVisibly) {
  // The fixture's log_ belongs to hubs made by start(). This proxy is built directly and gets a
  // file of its own.
  const std::string log = (scratch_ / "proxy.log").string();
  {
    HubProcess proxy({"--proxy", "--log", log});
    raw_exchange(proxy.port(), "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  }
  auto lines = hub_log_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  // The head's line ends are logged as a visible backslash and letter, so a request of several
  // lines takes a single line in the log. The doubled backslashes are C++ spelling for one.
  EXPECT_EQ(lines[0], "CONNECT example.com:443 HTTP/1.1\\r\\nHost: example.com:443\\r\\n\\r\\n");
}

// Runs the hub binary in a one-shot mode (--make-sample, --export) to completion.
int run_hub_tool(const std::string& args) { return std::system((hub_binary() + " " + args).c_str()); }

TEST_F(TestHub, SampleExportsToTheSameListingsAndFiles) {
  const fs::path sample = scratch_ / "sample", exported = scratch_ / "export";
  // std::system() returns a wait status. Zero stands for a normal exit with code 0.
  ASSERT_EQ(run_hub_tool("--make-sample " + sample.string()), 0);
  const fs::path model = sample / "demo-org/demo-model";
  EXPECT_TRUE(fs::is_regular_file(model / "模型说明.md"));
  EXPECT_TRUE(fs::is_regular_file(model / "tokenizer vocab.txt"));
  EXPECT_TRUE(fs::is_directory(model / "empty"));
  // 24u << 20 is 25,165,824 bytes, or 24 MiB.
  EXPECT_EQ(fs::file_size(model / "weights/model-00001-of-00002.bin"), 24u << 20);

  ASSERT_EQ(run_hub_tool("--root " + sample.string() + " --export " + exported.string()), 0);
  HubProcess hub({"--root", sample.string()});
  // The empty string stands for the model's own directory. Declaring dir as std::string, not auto,
  // is what allows the + with literals below.
  for (std::string dir : {"", "/weights", "/weights/shards", "/empty"}) {
    SCOPED_TRACE(dir);
    // The directory is joined as text before the path operator sees it. Since "/weights" begins
    // with a slash, applying / to it directly would discard everything to its left.
    std::ifstream in(exported / ("listings/demo-org/demo-model" + dir) / "listing.json", std::ios::binary);
    // The extra parentheses round the first iterator keep this from being read as the declaration
    // of a function.
    std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The live hub reads the same sample that was exported, so the two listings must agree byte
    // for byte.
    EXPECT_EQ(split(hub_request(hub.port(), "GET", "/models/demo-org/demo-model" + dir + "?json=true")).body, listing);
  }
  EXPECT_EQ(fs::file_size(exported / "files/demo-org/demo-model/weights/shards/part-a.bin"), 100'000u);
  EXPECT_TRUE(fs::is_regular_file(exported / "files/demo-org/demo-model/模型说明.md"));
}

}  // namespace
}  // namespace quillmoor::testing
