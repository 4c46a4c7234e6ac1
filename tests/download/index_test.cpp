#include "download/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_hub.h"

namespace quillmoor::download {
namespace {

using testing::answer;
using testing::dir_entry;
using testing::FakeHub;
using testing::file_entry;
using testing::listing;
using testing::redirected;
using testing::run_task;
using testing::through_proxy;

const std::string hub_origin = "https://hub.example";
const std::string top = hub_origin + "/models/o/m";
const std::string top_listing = top + "?json=true";

struct Walk {
  std::vector<std::string> paths;  // of the files gathered
  std::optional<Stop> stop;
};

Walk walk(FakeHub& hub, const std::string& address = top) {
  FileList files;
  auto done = run_task(get_index(address, files, hub.fetch()));
  Walk w;
  for (const DlFile& f : files) w.paths.push_back(f.path);
  if (!done) w.stop = done.error();
  return w;
}

TEST(GetIndex, WalksDepthFirstInListingOrder) {
  struct Case {
    std::string name;
    std::string address;
    std::map<std::string, Result<ListingAnswer>> answers;
    std::vector<std::string> files, asked;
  };
  const Case cases[] = {
      {"a directory's files stand where it is listed",
       top,
       {{top_listing, listing({file_entry("f1", "/o/m/f1"), dir_entry("D", "/models/o/m/D"), file_entry("f2", "/o/m/f2")})},
        {top + "/D?json=true", listing({file_entry("f3", "/o/m/D/f3")})}},
       {"/o/m/f1", "/o/m/D/f3", "/o/m/f2"},
       {top_listing, top + "/D?json=true"}},
      {"an empty directory costs one listing and adds nothing",
       top,
       {{top_listing, listing({dir_entry("E", "/models/o/m/E"), file_entry("f1", "/o/m/f1")})},
        {top + "/E?json=true", listing({})}},
       {"/o/m/f1"},
       {top_listing, top + "/E?json=true"}},
      {"only the exact type dir is walked into",
       top,
       {{top_listing, listing({R"("name":"U","path":"/o/m/U","type":"DIR","size":0,"mtime":0)"})}},
       {"/o/m/U"},
       {top_listing}},
      {"a directory path without its leading slash",
       top,
       {{top_listing, listing({dir_entry("D", "models/o/m/D")})}, {top + "/D?json=true", listing({file_entry("f", "/o/m/D/f")})}},
       {"/o/m/D/f"},
       {top_listing, top + "/D?json=true"}},
      {"the address's own query is replaced",
       top + "?rev=main#readme",
       {{top_listing + "#readme", listing({file_entry("f1", "/o/m/f1")})}},
       {"/o/m/f1"},
       {top_listing + "#readme"}},
      // Entries leading back to a listing already walked add nothing and cost no request.
      {"cycles are walked once",
       top,
       {{top_listing, listing({dir_entry("self", "/models/o/m"), dir_entry("D", "/models/o/m/D"), file_entry("f1", "/o/m/f1")})},
        {top + "/D?json=true",
         listing({dir_entry("up", "/models/o/m"), dir_entry("again", "/models/o/m/D"), file_entry("f2", "/o/m/D/f2")})}},
       {"/o/m/D/f2", "/o/m/f1"},
       {top_listing, top + "/D?json=true"}},
      // The content type's charset decodes the body.
      {"listing sent as GBK",
       top,
       {{top_listing, answer(listing({file_entry("\xc4\xa3\xd0\xcd", "/o/m/\xc4\xa3\xd0\xcd")}).body,
                                    "application/json; charset=gbk")}},
       {"/o/m/模型"},
       {top_listing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub{c.answers};
    Walk w = walk(hub, c.address);
    EXPECT_FALSE(w.stop) << w.stop->words << ": " << w.stop->cause;
    EXPECT_EQ(w.paths, c.files);
    EXPECT_EQ(hub.asked, c.asked);
  }
}

// Each stop names the address concerned and what answered, and says what can be done where
// something can.
TEST(GetIndex, FaultsStopTheWalkAtOnce) {
  const Stop refused{"获取文件列表失败", top + "/D?json=true: cannot connect to hub.example:443: Connection refused"};
  const std::string html = R"( (Content-Type "text/html"))";
  const std::string wrong = "; the repository may not exist, or the address may be wrong";
  struct Case {
    std::string name;
    std::string address;
    std::map<std::string, Result<ListingAnswer>> answers;
    std::string words, cause;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"address without a scheme", "hub.example/models/o/m", {}, "解析模型地址错误",
       R"("hub.example/models/o/m": relative URL without a base; the address must start with http:// or https://)", {}},
      // An answer that is plainly no listing: what answered and what to do, without the JSON
      // reader's words about its first byte.
      {"error page instead of a listing", top, {}, "解析文件列表失败",
       top_listing + R"( answered 404 "Not Found")" + html + " instead of a listing" + wrong, {top_listing}},
      {"an HTML page that says 200",
       top,
       {{top_listing, answer("\n<!doctype html>", "text/plain")}},
       "解析文件列表失败",
       top_listing + R"( answered 200 "OK" (Content-Type "text/plain") instead of a listing)" + wrong,
       {top_listing}},
      // An error answer that begins as JSON keeps the reader's words: they may say what is wrong.
      {"an error answer in JSON of another shape",
       top,
       {{top_listing, answer(R"({"detail":"no"})", "application/json", 500, "Internal Server Error")}},
       "解析文件列表失败",
       top_listing + R"( answered 500 "Internal Server Error" (Content-Type "application/json"): missing field `files` )"
                     "at line 1 column 15" + wrong,
       {top_listing}},
      {"an error answer in JSON after a byte-order mark",
       top,
       {{top_listing, answer("\xEF\xBB\xBF {\"files\":1}", std::nullopt, 502, "Bad Gateway")}},
       "解析文件列表失败",
       top_listing + R"( answered 502 "Bad Gateway" (no Content-Type): invalid type: integer `1`, expected a sequence )"
                     "at line 1 column 12" + wrong,
       {top_listing}},
      // A success that is no listing: the reader's words are what there is to say.
      {"text that says 200",
       top,
       {{top_listing, answer("Not JSON", "application/json")}},
       "解析文件列表失败",
       top_listing + R"( answered 200 "OK" (Content-Type "application/json"): syntax error at line 1 column 1)",
       {top_listing}},
      // A hub that refuses in JSON: its own words, escaped and cut, in place of the reader's fault.
      {"a JSON error page",
       top,
       {{top_listing, answer(R"({"error":"Repo not found"})", "application/json", 404, "Not Found")}},
       "解析文件列表失败",
       top_listing + R"( answered 404 "Not Found" (Content-Type "application/json"): the hub says "Repo not found")" + wrong,
       {top_listing}},
      {"a JSON error that says 200",
       top,
       {{top_listing, answer(R"({"message":"\u202e)" + std::string(400, 'm') + R"("})")}},
       "解析文件列表失败",
       top_listing + R"( answered 200 "OK" (no Content-Type): the hub says "\u{202e})" + std::string(297, 'm') +
           "\"\xE2\x80\xA6(103 more bytes)",
       {top_listing}},
      // A document of the wrong shape from a hub that answered well: no guess about the repository.
      {"listing without its files", top, {{top_listing, answer("{}")}}, "解析文件列表失败",
       top_listing + R"( answered 200 "OK" (no Content-Type): missing field `files` at line 1 column 2)", {top_listing}},
      {"an error page after a redirect",
       top + "?rev=1",
       {{top_listing, redirected(answer("", std::nullopt, 410, "Gone"), "https://cdn.example/x?json=true")}},
       "解析文件列表失败",
       top_listing + R"( (redirected to https://cdn.example/x?json=true) answered 410 "Gone" (no Content-Type) )"
                     "instead of a listing" + wrong,
       {top_listing}},
      // A forwarding proxy's refusal is an answer; it must not read as a broken listing.
      {"a proxy that wants credentials",
       top,
       {{top_listing, through_proxy(answer("", std::nullopt, 407, "Proxy Authentication Required"), "http://127.0.0.1:3128")}},
       "解析文件列表失败",
       top_listing + R"( via proxy http://127.0.0.1:3128 answered 407 "Proxy Authentication Required" (no Content-Type) )"
                     "instead of a listing; the proxy asks for a user name and password: give them in its address, as "
                     "http://USER:PASSWORD@HOST:PORT, or check the ones given there",
       {top_listing}},
      // The hub's text reaches the terminal escaped and cut short.
      {"hostile reason and content type",
       top,
       {{top_listing, answer("x", "a\x1b[2J", 500, "\xE2\x80\xAE" + std::string(400, 'r'))}},
       "解析文件列表失败",
       top_listing + R"( answered 500 "\u{202e})" + std::string(297, 'r') + "\"\xE2\x80\xA6(103 more bytes)" +
           R"( (Content-Type "a\u{1b}[2J") instead of a listing)" + wrong,
       {top_listing}},
      // A page meant for a browser, though its status says success and its body does not look it.
      {"web page with a success status",
       top,
       {{top_listing, answer("Not here", "Text/HTML; charset=utf-8", 200, "OK")}},
       "解析文件列表失败",
       top_listing + R"( answered 200 "OK" (Content-Type "Text/HTML; charset=utf-8") instead of a listing)" + wrong,
       {top_listing}},
      // Later entries are not looked at.
      {"fault in a sub-directory",
       top,
       {{top_listing, listing({dir_entry("D", "/models/o/m/D"), dir_entry("E", "/models/o/m/E")})},
        {top + "/D?json=true", answer(R"({"files":[{"name":"x"}]})")}},
       "解析文件列表失败",
       top + R"(/D?json=true answered 200 "OK" (no Content-Type): missing field `path` at line 1 column 22)",
       {top_listing, top + "/D?json=true"}},
      {"listing that cannot be fetched",
       top,
       {{top_listing, listing({dir_entry("D", "/models/o/m/D"), dir_entry("E", "/models/o/m/E")})},
        {top + "/D?json=true", refused}},
       refused.words,
       refused.cause,
       {top_listing, top + "/D?json=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub{c.answers};
    Walk w = walk(hub, c.address);
    ASSERT_TRUE(w.stop);
    EXPECT_EQ(w.stop->words, c.words);
    EXPECT_EQ(w.stop->cause, c.cause);
    EXPECT_EQ(hub.asked, c.asked);
  }
}

// A chain of directories `levels` deep below the top, "a" inside "a", with one file at the bottom.
std::map<std::string, Result<ListingAnswer>> nested(std::size_t levels) {
  std::map<std::string, Result<ListingAnswer>> answers;
  std::string path = "/models/o/m";
  for (std::size_t i = 0; i < levels; ++i) {
    answers[hub_origin + path + "?json=true"] = listing({dir_entry("a", path + "/a")});
    path += "/a";
  }
  answers[hub_origin + path + "?json=true"] = listing({file_entry("f", "/o/m/f")});
  return answers;
}

// Neither a body without end, nor a directory that lists itself in another spelling, nor one
// nested without end keeps the walk going.
TEST(GetIndex, BoundsAHubCannotPushItPast) {
  const std::string body = listing({file_entry("f1", "/o/m/f1")}).body;
  struct Case {
    std::string name;
    WalkLimits limits;
    std::map<std::string, Result<ListingAnswer>> answers;
    std::vector<std::string> files;  // when the walk completes
    std::string cause;               // when it stops: "获取文件列表失败" and this
    std::size_t asked;
  };
  const std::string a4 = top + "/a/a/a/a?json=true";
  // Records of every listing count, directories among them (here the top's two and D's one), and
  // the addresses walked three times over.
  const std::size_t two_listings = record_bytes({"f1", "/o/m/f1", "file", 1, 0}) +
                                   record_bytes({"D", "/models/o/m/D", "dir", 0, 0}) +
                                   record_bytes({"f2", "/o/m/D/f2", "file", 1, 0}) +
                                   3 * (top_listing.size() + (top + "/D?json=true").size());
  const std::map<std::string, Result<ListingAnswer>> top_and_d = {
      {top_listing, listing({file_entry("f1", "/o/m/f1"), dir_entry("D", "/models/o/m/D")})},
      {top + "/D?json=true", listing({file_entry("f2", "/o/m/D/f2")})}};
  // Within one listing the records count one by one: each fits what is left, all three do not.
  const std::vector<std::string> three = {file_entry("f1", "/o/m/f1"), file_entry("f2", "/o/m/f2"),
                                          file_entry("f3", "/o/m/f3")};
  const std::size_t three_records = record_bytes({"f1", "/o/m/f1", "file", 1, 0}) +
                                    record_bytes({"f2", "/o/m/f2", "file", 1, 0}) +
                                    record_bytes({"f3", "/o/m/f3", "file", 1, 0}) + 3 * top_listing.size();
  const std::string long_path = "/models/o/m/" + std::string(10000, 'x');
  const std::size_t long_address_left = record_bytes({"D", long_path, "dir", 0, 0}) + 3 * top_listing.size() +
                                        2 * (hub_origin + long_path + "?json=true").size();
  const Case cases[] = {
      {"a listing of exactly the bound", {.listing_bytes = body.size()}, {{top_listing, listing({file_entry("f1", "/o/m/f1")})}},
       {"/o/m/f1"}, "", 1},
      {"one byte more", {.listing_bytes = body.size() - 1}, {{top_listing, listing({file_entry("f1", "/o/m/f1")})}}, {},
       top_listing + R"( answered 200 "OK" (Content-Type "application/json"): the listing is larger than )" +
           std::to_string(body.size() - 1) + " bytes; reading stopped there",
       1},
      {"a bound in MiB", {.listing_bytes = 1 << 20}, {{top_listing, answer(std::string((1 << 20) + 10, ' '))}}, {},
       top_listing + R"( answered 200 "OK" (no Content-Type): the listing is larger than 1 MiB; reading stopped there)", 1},
      {"directories as deep as the bound", {.depth = 3}, nested(3), {"/o/m/f"}, "", 4},
      {"one level deeper", {.depth = 3}, nested(4), {},
       a4 + ": directories nested more than 3 levels deep; the hub's listings may lead round in a circle", 4},
      // The default bound; the address of the level too deep is long, and is shown cut short.
      {"a thousand levels and one", {}, nested(1001), {},
       "\xE2\x80\xA6(1542 more bytes): directories nested more than 1000 levels deep; the hub's listings may lead round in a circle",
       1001},
      {"a directory address too long for what is left", {.record_bytes = long_address_left},
       {{top_listing, listing({dir_entry("D", long_path)})}}, {},
       ": the entries of the listings take more than " + std::to_string(long_address_left) +
           " bytes in all, far more than a real repository's; the walk stopped there",
       1},
      {"records of exactly the bound, in two listings", {.record_bytes = two_listings}, top_and_d,
       {"/o/m/f1", "/o/m/D/f2"}, "", 2},
      {"one byte less", {.record_bytes = two_listings - 1}, top_and_d, {},
       top + "/D?json=true: the entries of the listings take more than " + std::to_string(two_listings - 1) +
           " bytes in all, far more than a real repository's; the walk stopped there",
       2},
      {"records of one listing past the bound", {.record_bytes = three_records - 1}, {{top_listing, listing(three)}},
       {}, top_listing + ": the entries of the listings take more than " + std::to_string(three_records - 1) +
           " bytes in all, far more than a real repository's; the walk stopped there",
       1},
      {"its own listing with more slashes",
       {},
       {{top_listing, listing({dir_entry("self", "/models/o/m/"), dir_entry("D", "/models/o/m/D"), file_entry("f1", "/o/m/f1")})},
        {top + "/D?json=true",
         listing({dir_entry("up", "//models//o/m"), dir_entry("again", "/models/o/m/D//"), file_entry("f2", "/o/m/D/f2")})}},
       {"/o/m/D/f2", "/o/m/f1"},
       "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub{c.answers};
    FileList files;
    auto done = run_task(get_index(top, files, hub.fetch(), c.limits));
    EXPECT_EQ(hub.asked.size(), c.asked);
    if (c.cause.empty()) {
      ASSERT_TRUE(done) << done.error().words << ": " << done.error().cause;
      std::vector<std::string> paths;
      for (const DlFile& f : files) paths.push_back(f.path);
      EXPECT_EQ(paths, c.files);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().words, "获取文件列表失败");
      EXPECT_THAT(done.error().cause, ::testing::EndsWith(c.cause));
      EXPECT_EQ(done.error().cause.rfind(top, 0), 0u);
    }
  }
}

// A tree of new directories without end: each listing holds 2,000 files and 1,000 directories
// not seen before. No cycle, no deep level, no large listing: only the bound on all the records
// ends it, long before the process would grow without end.
TEST(GetIndex, EndlessTreeStopsAtTheRecordBound) {
  std::size_t asked = 0;
  FetchListing endless = [&](const url::Url& address, std::size_t) -> boost::asio::awaitable<Result<ListingAnswer>> {
    // Past this the walk is not going to stop by itself: fail instead of running for ever.
    if (++asked > 200) co_return Stop{"no end", ""};
    std::vector<std::string> entries;
    const std::string path(address.path());
    for (int i = 0; i < 2000; ++i) entries.push_back(file_entry("f" + std::to_string(i), path + "/f" + std::to_string(i)));
    for (int i = 0; i < 1000; ++i) entries.push_back(dir_entry("d" + std::to_string(i), path + "/d" + std::to_string(i)));
    co_return listing(entries);
  };
  FileList files;
  auto done = run_task(get_index(top, files, endless, {.record_bytes = std::size_t{8} << 20}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().words, "获取文件列表失败");
  EXPECT_THAT(done.error().cause, ::testing::HasSubstr(": the entries of the listings take more than 8 MiB in all"));
  EXPECT_LT(asked, 20u);
}

}  // namespace
}  // namespace quillmoor::download
