#include "download/index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_hub.h"

namespace quillmoor::download {
namespace {

using testing::dir_entry;
using testing::FakeHub;
using testing::file_entry;
using testing::listing;
using testing::run_task;

const std::string top = "https://hub.example/models/o/m";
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
       {{top_listing, ListingAnswer{listing({file_entry("\xc4\xa3\xd0\xcd", "/o/m/\xc4\xa3\xd0\xcd")}).body,
                                    "application/json; charset=gbk"}}},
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

TEST(GetIndex, FaultsStopTheWalkAtOnce) {
  const Stop refused{"获取文件列表失败", "request error for " + top + "/D?json=true: Connection refused"};
  struct Case {
    std::string name;
    std::string address;
    std::map<std::string, Result<ListingAnswer>> answers;
    std::string words, cause;  // the cause is looked for within the stop's cause
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"address that does not parse", "hub.example/models/o/m", {}, "解析模型地址错误", "", {}},
      {"error page instead of a listing", top, {}, "解析文件列表失败", "syntax error at line 1 column 1", {top_listing}},
      {"listing without its files", top, {{top_listing, ListingAnswer{"{}", std::nullopt}}}, "解析文件列表失败",
       "missing field `files`", {top_listing}},
      // Later entries are not looked at.
      {"fault in a sub-directory",
       top,
       {{top_listing, listing({dir_entry("D", "/models/o/m/D"), dir_entry("E", "/models/o/m/E")})},
        {top + "/D?json=true", ListingAnswer{R"({"files":[{"name":"x"}]})", std::nullopt}}},
       "解析文件列表失败",
       "missing field `path`",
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
    EXPECT_NE(w.stop->cause.find(c.cause), std::string::npos) << w.stop->cause;
    EXPECT_FALSE(w.stop->cause.empty());
    EXPECT_EQ(hub.asked, c.asked);
  }
}

}  // namespace
}  // namespace quillmoor::download
