#include "download/record_paragraphs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmoor::download {
namespace {

const std::string monday = "Mon, 07 Dec 2026 10:00:00 GMT";

Revision sent(std::optional<std::uint64_t> size, std::optional<std::string> etag = std::nullopt,
              std::optional<std::string> modified = std::nullopt) {
  return revision_of(size, {std::move(etag), std::move(modified)});
}

const std::string head = "quillmoor records 2\n";
// Paragraphs as the program writes them, each with its sum.
const std::string a_size_4 = "path=a.bin\nfile=1:2\nsize=4\nsum=f0ce56c0c9ac0dde\n\n";
const std::string a_size_5 = "path=a.bin\nfile=1:2\nsize=5\nsum=332c02b09d7651ed\n\n";
const std::string a_dropped = "path=a.bin\ndropped\nsum=df9ea54c775b07b3\n\n";
const std::string b_size_9 = "path=b.bin\nfile=1:3\nsize=9\nsum=bba0c906b755b162\n\n";

TEST(RecordFileText, WritesReadableParagraphsAndReadsThemBack) {
  const RecordEntries entries{
      {"sub/w.bin", {{64768, 1234}, sent(300000, "\"a\"", monday)}},
      {"my%20notes.txt", {{64768, 99}, sent(std::nullopt, std::string(300, 'e'))}},
      {"x.bin", {{1, 2}, std::nullopt}},
  };
  const std::string text = record_file_text(entries);
  EXPECT_EQ(text,
            "quillmoor records 2\n"
            "path=my%20notes.txt\nfile=64768:99\netag-sha256=" + kept_value(std::string(300, 'e')).text + "\n"
            "sum=e96188e1d22dc808\n\n"
            "path=sub/w.bin\nfile=64768:1234\nsize=300000\netag=\"a\"\nlast-modified=" + monday + "\n"
            "sum=247fa97560124106\n\n"
            "path=x.bin\nfile=1:2\nsum=3998eb229b6a747a\n\n");
  EXPECT_EQ(read_record_file_text(text), entries);
  EXPECT_EQ(record_file_text({}), head);
  EXPECT_EQ(read_record_file_text(head), RecordEntries{});
}

// The paragraphs an update appends: the last of a path is its entry, and a drop removes it.
TEST(RecordFileText, TheLastParagraphOfAPathIsItsEntry) {
  EXPECT_EQ(record_file_text({{"a.bin", {{1, 2}, sent(4)}}}), head + a_size_4);
  EXPECT_EQ(record_file_text({{"b.bin", {{1, 3}, sent(9)}}}), head + b_size_9);
  struct Case {
    std::string name;
    std::string text;
    RecordEntries entries;
  };
  const Case cases[] = {
      {"changed", head + a_size_4 + b_size_9 + a_size_5, {{"a.bin", {{1, 2}, sent(5)}}, {"b.bin", {{1, 3}, sent(9)}}}},
      {"dropped", head + a_size_4 + b_size_9 + a_dropped, {{"b.bin", {{1, 3}, sent(9)}}}},
      {"dropped and put again", head + a_size_4 + a_dropped + a_size_5, {{"a.bin", {{1, 2}, sent(5)}}}},
      {"dropped before it was there", head + a_dropped + b_size_9, {{"b.bin", {{1, 3}, sent(9)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_record_file_text(c.text), c.entries);
  }
}

// What a crash leaves of an append: any part of its last paragraph, or that part followed by
// blocks the file system never wrote. It tells nothing, and the paragraphs before it still do.
TEST(RecordFileText, ATornLastParagraphIsIgnored) {
  const std::string whole = head + a_size_4;
  const RecordEntries before{{"a.bin", {{1, 2}, sent(4)}}};
  for (std::size_t cut = 0; cut < b_size_9.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string part = b_size_9.substr(0, cut);
    EXPECT_EQ(read_record_file_text(whole + part), before);
    EXPECT_EQ(read_record_file_text(whole + part + std::string(512, '\0')), before);
  }
  const std::string torn[] = {
      std::string("path=b.bin\nfile=1:3\nsize=9\nsum=bba0c906b755b163\n\n"),  // its sum is not its own
      std::string("path=b.bin\nfile=1:3\nsize=7\nsum=bba0c906b755b162\n\n"),  // nor are its lines
      "path=b.bin\nfile=1:3\n" + std::string(4, '\0') + "sum=bba0c906b755b162\n\n",
      std::string(4096, '\0') + "\n\n",
  };
  for (const std::string& tail : torn) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(read_record_file_text(whole + tail), before);
  }
}

// Anything but a text this program wrote is no record file: a crash, a full disk or another
// program must never make entries vanish unnoticed, or one entry speak with another's lines.
TEST(RecordFileText, ReadsNothingElse) {
  const std::string first = "quillmoor records 1\n";
  const std::string entry = "path=a.bin\nfile=1:2\nsize=4\n\n";
  const std::string texts[] = {
      "",
      "quillmoor records",
      "quillmoor records 3\n" + a_size_4,
      // Only the last paragraph may be torn: one that is not whole before another is damage.
      head + b_size_9.substr(0, 30) + "\n\n" + a_size_4,
      head + "path=b.bin\nfile=1:3\nsize=9\nsum=bba0c906b755b163\n\n" + a_size_4,
      head + entry + a_size_4,
      // Whole, and still no paragraph of this program's.
      head + "path=\nfile=1:2\nsum=" + "021845691a4eb3fb\n\n" + a_size_4,
      // The form earlier versions wrote, kept whole: each of its faults is damage.
      first,                              // cut short before its last line
      first + entry,                      // the same, after an entry
      first + entry.substr(0, 20),        // inside an entry
      first + entry + "end",              // the last line without its line feed
      first + entry + "end\nmore\n",      // something behind it
      first + "file=1:2\npath=a.bin\n\nend\n",
      first + "path=\nfile=1:2\n\nend\n",
      first + "path=a.bin\nfile=1\n\nend\n",
      first + "path=a.bin\nfile=1:x\n\nend\n",
      first + "path=a.bin\nfile=1:2\nsize=four\n\nend\n",
      first + "path=a.bin\nfile=1:2\nwho=me\n\nend\n",
      first + entry + entry + "end\n",    // one path twice
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_record_file_text(text), std::nullopt);
  }
}

// A file that the build before this one wrote is read as it was.
TEST(RecordFileText, ReadsTheFormEarlierVersionsWrote) {
  const std::string text =
      "quillmoor records 1\n"
      "path=sub/w.bin\nfile=64768:1234\nsize=300000\netag=\"a\"\nlast-modified=" + monday + "\n\n"
      "path=x.bin\nfile=1:2\n\n"
      "end\n";
  EXPECT_EQ(read_record_file_text(text), (RecordEntries{{"sub/w.bin", {{64768, 1234}, sent(300000, "\"a\"", monday)}},
                                                        {"x.bin", {{1, 2}, std::nullopt}}}));
  EXPECT_EQ(read_record_file_text("quillmoor records 1\nend\n"), RecordEntries{});
}

// The paths by identity follow every change of the entries, so that a lookup or an update by
// identity never finds a path whose entry speaks for another file.
TEST(RecordTable, PathsOfAFileFollowItsEntries) {
  const FileIdentity one{1, 2}, other{1, 3};
  RecordTable table;
  using Paths = std::vector<std::string>;
  struct Step {
    std::string key;
    std::optional<RecordEntry> entry;
    Paths of_one, of_other;
  };
  const Step steps[] = {
      {"a.bin", RecordEntry{one, sent(4)}, {"a.bin"}, {}},
      {"A.BIN", RecordEntry{one, sent(4)}, {"A.BIN", "a.bin"}, {}},
      {"a.bin", RecordEntry{other, sent(4)}, {"A.BIN"}, {"a.bin"}},
      {"A.BIN", std::nullopt, {}, {"a.bin"}},
      {"a.bin", RecordEntry{other, sent(5)}, {}, {"a.bin"}},
      {"a.bin", std::nullopt, {}, {}},
  };
  for (const Step& step : steps) {
    table.apply(step.key, step.entry);
    EXPECT_EQ(table.paths_of(one), step.of_one) << step.key;
    EXPECT_EQ(table.paths_of(other), step.of_other) << step.key;
    EXPECT_EQ(table.live(), record_file_text(table.entries()).size()) << step.key;
  }
}

TEST(RecordKey, OneKeyForEverySpellingOfAPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"w.bin", "w.bin"}, {"sub/w.bin", "sub/w.bin"}, {"sub//w.bin", "sub/w.bin"},
      {"./sub/./w.bin", "sub/w.bin"}, {"//w.bin/", "w.bin"}, {"%2e/w.bin", "%2e/w.bin"},
  };
  for (const auto& [relative, key] : cases) EXPECT_EQ(record_key(relative), key) << relative;
}

}  // namespace
}  // namespace quillmoor::download
