// The run over the connections its connector sets up ahead: what the user reads stays the same
// whatever became of them, and none outlives the run.
#include "download/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "download/index.h"
#include "download/transfer.h"
#include "http/connector.h"
#include "support/environment.h"
#include "support/fake_hub.h"
#include "support/scratch_dir.h"
#include "support/script_server.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;
using http::testing::Reply;
using http::testing::ScriptServer;

// A hub of two files of three bytes each, a.bin and b.bin, answering on connections it would keep.
struct Hub {
  std::function<void(const std::string& head)> on_request = [](const std::string&) {};
  ScriptServer server{[this](const std::string& head, int) {
    on_request(head);
    Reply reply{"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", false};
    if (head.starts_with("GET /models/org/model?json=true ")) {
      const std::string listing = R"({"files":[)"
                                  R"({"name":"a.bin","path":"/org/model/a.bin","type":"file","size":3,"mtime":0},)"
                                  R"({"name":"b.bin","path":"/org/model/b.bin","type":"file","size":3,"mtime":0}]})";
      reply.bytes = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(listing.size()) + "\r\n\r\n" + listing;
    } else if (head.starts_with("HEAD /org/model/")) {
      reply.bytes = "HTTP/1.1 200 OK\r\ncontent-length: 3\r\naccept-ranges: bytes\r\n\r\n";
    } else if (head.starts_with("GET /org/model/")) {
      const char name = head[std::string_view("GET /org/model/").size()];
      reply.bytes = "HTTP/1.1 206 Partial Content\r\ncontent-range: bytes 0-2/3\r\ncontent-length: 3\r\n\r\n" +
                    std::string(3, name);
    }
    return reply;
  }};
};

// What `body` wrote to standard output and standard error, caught in files.
struct Output {
  std::string out, err;
};
Output caught(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(::fileno(out), 1);
  ::dup2(::fileno(err), 2);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  auto text = [](std::FILE* f) {
    std::string all;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) all += static_cast<char>(c);
    std::fclose(f);
    return all;
  };
  return Output{text(out), text(err)};
}

struct Ran {
  bool stopped = false;
  std::string out, err;
};

// The whole run.
Ran run(const std::string& address, const std::string& save_dir) {
  bool stopped = false;
  const auto output = caught([&] { stopped = !testing::run_task(download_from_index(address, save_dir, SaveDir::Confinement::none)); });
  return Ran{stopped, output.out, output.err};
}

// A connection the server closed while it waited is replaced, and the run reads as any other; a
// connection set up for a request that did not come (the last file was complete) is closed.
TEST(DownloadRun, ConnectionsSetUpAheadLeaveNoTrace) {
  struct Case {
    const char* name;
    bool hang_up;        // the server closes the connection waiting for b.bin's probe
    bool b_complete;     // b.bin is on disk already: its ranged request never comes
    int closed_unused;   // connections set up ahead that no request came for
  } cases[] = {
      {"every one used", false, false, 0},
      {"one closed by the server while waiting", true, false, 0},
      {"the last file complete", false, true, 1},
  };
  for (const auto& c : cases) {
    quillmoor::testing::clear_proxy_environment();
    const quillmoor::testing::ScratchDir scratch("run-test-");
    const fs::path save = scratch.path() / "save";
    if (c.b_complete) {
      fs::create_directories(save);
      std::ofstream(save / "b.bin") << "bbb";
    }
    Hub hub;
    hub.on_request = [&](const std::string& head) {
      // Before the first file's body: the connection for the next file's probe is set up by now.
      if (c.hang_up && head.starts_with("GET /org/model/a.bin")) hub.server.hang_up(1);
    };
    const auto ran = run(hub.server.base() + "/models/org/model", save.string());
    EXPECT_FALSE(ran.stopped) << c.name;
    const std::string a = "开始下载文件： \"" + (save / "a.bin").string() + "\"\n";
    const std::string b = "开始下载文件： \"" + (save / "b.bin").string() + "\"\n";
    EXPECT_EQ(ran.out, a + "done\n" + b + (c.b_complete ? "文件已经存在，无需下载\n" : "") + "done\n") << c.name;
    EXPECT_EQ(ran.err, "") << c.name;
    EXPECT_EQ(hub.server.hung_up(), c.hang_up ? 1 : 0) << c.name;
    const auto used = hub.server.request_connections();
    EXPECT_EQ(std::set<int>(used.begin(), used.end()).size(), used.size()) << c.name;
    // The run has ended, and with it every connection it made; the server sees each close in turn.
    for (int i = 0; i < 2000 && hub.server.closed_unused() < c.closed_unused; ++i) ::usleep(5000);
    EXPECT_EQ(hub.server.closed_unused(), c.closed_unused) << c.name;
  }
}

// The first request of a walk from `model`, or of the transfer of `file`, through a connector
// whose TLS is set up by `make_tls`, on a context of its own: the stop it ends in. The connector
// goes before the context, as the run's does.
std::optional<Stop> first_listing(const std::string& model, const http::MakeTls& make_tls) {
  boost::asio::io_context context;
  http::Connector connector(http::resolve_name, make_tls);
  FileList files;
  auto walked = boost::asio::co_spawn(context, get_index(model, files, fetch_listing(connector)), boost::asio::use_future);
  context.run();
  auto ended = walked.get();
  if (ended) return std::nullopt;
  return ended.error();
}

std::optional<Stop> first_file(const url::Url& file, const std::string& save_dir, const http::MakeTls& make_tls) {
  boost::asio::io_context context;
  http::Connector connector(http::resolve_name, make_tls);
  const SaveDir save(save_dir);
  Records records(save, "c-index.cache");
  auto transferred =
      boost::asio::co_spawn(context, download_file(connector, file, save, records, "[1/1]"), boost::asio::use_future);
  context.run();
  auto ended = transferred.get();
  if (ended) return std::nullopt;
  return ended.error();
}

// TLS that cannot be set up stops the run at its first request, the listing's or a file's probe
// (after the file's start line), with the words of a client that cannot be made.
TEST(DownloadRun, ClientsThatCannotBeMadeStopTheRunAtTheFirstRequest) {
  quillmoor::testing::clear_proxy_environment();
  const quillmoor::testing::ScratchDir scratch("run-test-");
  Hub hub;
  const http::MakeTls no_tls = [] {
    return http::Result<std::unique_ptr<http::Tls>>(http::Error{.failure = http::Failure::tls_setup, .cause = "no TLS here"});
  };
  struct Case {
    const char* name;
    bool walk;  // the first request is the listing's, else the first file's probe
    std::string out;
  } cases[] = {
      {"listing", true, ""},
      {"file", false, "开始下载文件： \"" + (scratch.path() / "a.bin").string() + "\"\n"},
  };
  for (const auto& c : cases) {
    std::optional<Stop> stop;
    const auto output = caught([&] {
      if (c.walk) {
        stop = first_listing(hub.server.base() + "/models/org/model", no_tls);
      } else {
        stop = first_file(*url::parse(hub.server.base() + "/org/model/a.bin?download=true"), scratch.path().string(), no_tls);
      }
    });
    ASSERT_TRUE(stop) << c.name;
    EXPECT_EQ(stop->words, "创建网络客户端失败") << c.name;
    EXPECT_EQ(stop->cause, "no TLS here") << c.name;
    EXPECT_EQ(output.out, c.out) << c.name;
    EXPECT_TRUE(hub.server.requests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace quillmoor::download
