#include "download/listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillmoor::download {
namespace {

}  // namespace

// Readable records in failure output.
void PrintTo(const DlFile& f, std::ostream* os) {
  *os << "{" << f.name << ", " << f.path << ", " << f.type << ", " << f.size << ", " << f.mtime << "}";
}

namespace {

// Both limits must be accepted as they are. `RejectsFaultyDocuments` covers the integers one step
// beyond each of them.
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// An entry object whose `size` member is written as `size`.
std::string entry_with_size(const std::string& size) {
  // The text before `size` is 52 bytes long, so the value starts at column 53. The columns in the
  // fault cases follow from this: `1.0` fills 53 to 55 and is reported just past its end, at 56.
  // Changing the template shifts all of those columns.
  return R"({"files":[{"name":"a","path":"/p","type":"f","size":)" + size + R"(,"mtime":1}]})";
}

// The result is balanced, so depth 200 is a complete value of 400 bytes that the reader must skip
// without reaching its recursion limit.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct Good {
  std::string label;
  std::string text;
  FileList files;
};

// Objects and arrays are interchangeable at both levels. As an array, the index has exactly one
// element, the file list, and an entry has five, in the order name, path, type, size, mtime.
// Member names are case-sensitive: the extra `"Name":"B"` is skipped as unknown and does not clash
// with `name`.
TEST(ReadListing, AcceptsDocuments) {
  const DlFile a{"a", "/p", "f", 1, 2};
  const std::vector<Good> cases = {
      {"object", R"({"files":[{"name":"a","path":"/p","type":"f","size":1,"mtime":2}]})", {a}},
      {"empty files", R"({"files":[]})", {}},
      {"members in any order", R"({"files":[{"mtime":2,"size":1,"type":"f","path":"/p","name":"a"}]})",
       {a}},
      {"extra members, nested too",
       R"({"rev":{"k":[1,{"x":null}]},"files":[{"sha":"0f","name":"a","lfs":{"oid":[true,false,1.5,"s"]},)"
       R"("path":"/p","type":"f","size":1,"mtime":2,"Name":"B"}],"more":[[]]})",
       {a}},
      {"two entries in hub order",
       R"({"files":[{"name":"d","path":"/m/d","type":"dir","size":0,"mtime":0},)"
       R"({"name":"a","path":"/p","type":"f","size":1,"mtime":2}]})",
       {{"d", "/m/d", "dir", 0, 0}, a}},
      {"integer range and negatives",
       R"({"files":[{"name":"a","path":"/p","type":"f","size":-1,"mtime":9223372036854775807},)"
       R"({"name":"b","path":"/q","type":"f","size":-9223372036854775808,"mtime":-0}]})",
       {{"a", "/p", "f", -1, i64_max}, {"b", "/q", "f", i64_min, 0}}},
      {"other spellings of dir are carried unchanged",
       R"({"files":[["x","/x","Dir",0,0],["y","/y","DIR",0,0],["z","/z","directory",0,0]]})",
       {{"x", "/x", "Dir", 0, 0}, {"y", "/y", "DIR", 0, 0}, {"z", "/z", "directory", 0, 0}}},
      {"array forms", R"([[["a","/p","f",1,2],{"name":"a","path":"/p","type":"f","size":1,"mtime":2}]])",
       {a, a}},
      {"array holding an empty array", "[[]]", {}},
      {"white space around", " \t\r\n{\"files\" : [ ] }\r\n\t ", {}},
      {"escapes decoded, any Unicode",
       R"({"files":[{"name":"q\"b\\s\/t\tn\n\u00e9\ud83d\ude00\u0000","path":"/模型/é","type":"f","size":1,"mtime":2}]})",
       {{std::string("q\"b\\s/t\tn\n\u00e9\U0001F600") + '\0', "/模型/é", "f", 1, 2}}},
      {"deep value in an unknown member", "{\"x\":" + nested_arrays(200) + ",\"files\":[]}", {}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.label);
    const ListingResult r = read_listing(c.text);
    // This has to be an ASSERT because the next line dereferences the result. A failure therefore
    // ends the whole test, and the later cases do not run.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->files, c.files);
  }
}

// Positions count from 1, and columns count bytes, not characters. The string holding a three-byte
// and a two-byte character opens at column 53 and closes at 59.
struct Bad {
  std::string text;
  // Matched as a substring, so an empty string here would match every fault.
  std::string description;  // a part of the fault's description
  std::uint64_t line;
  std::uint64_t column;
};

// Failures are reported at the lines of this helper, so callers set a SCOPED_TRACE first to show
// which case was running.
void expect_fault(const Fault& fault, const Bad& c) {
  EXPECT_NE(fault.description.find(c.description), std::string::npos) << fault.description;
  EXPECT_EQ(fault.line, c.line) << fault.message();
  EXPECT_EQ(fault.column, c.column) << fault.message();
}

// Some positions need care when adding cases. End of input is reported one past the last byte, so
// the 10 bytes of `{"files":[` give column 11. A container of the wrong type is reported at its
// opening bracket, as with `{"files":{}}` at column 10. A duplicate is reported at the second key,
// before its value. When several members are missing, the first in field order is named. In the
// recursion case, column 261 is the 256th bracket, after the 5 bytes that open the object.
TEST(ReadListing, RejectsFaultyDocuments) {
  // A fault points at the offending token: at its closing bracket or quote, at the start of a
  // literal, just past a number; a syntax fault at the offending character.
  const std::vector<Bad> cases = {
      {"", "EOF while parsing a value", 1, 1},
      {"\n  ", "EOF while parsing a value", 2, 3},
      {R"({"files":[)", "EOF while parsing a value", 1, 11},
      {"[]", "invalid length 0, expected struct Index with 1 element", 1, 2},
      {"[[],[]]", "invalid length 2, expected struct Index with 1 element", 1, 7},
      {"[[],5]", "invalid length 2, expected struct Index with 1 element", 1, 6},
      {R"({"files":[]} {})", "trailing characters", 1, 14},
      {"{\"files\":[]}\n\n x", "trailing characters", 3, 2},
      {R"({"files":[{"name":"a","path":"/p","type":"f","size":1}]})", "missing field `mtime`", 1, 54},
      {R"({"files":[{}]})", "missing field `name`", 1, 12},
      {R"({"files":[{"type":"f","size":1,"mtime":1}]})", "missing field `name`", 1, 41},
      {R"({"files":[{"name":"a","size":1,"mtime":1}]})", "missing field `path`", 1, 41},
      {R"({"files":[{"Name":"a","path":"/p","type":"f","size":1,"mtime":1}]})", "missing field `name`",
       1, 64},
      {R"({"Files":[]})", "missing field `files`", 1, 12},
      {R"({"files":[{"name":"a","name":"b"}]})", "duplicate field `name`", 1, 28},
      {R"({"files":[],"files":[]})", "duplicate field `files`", 1, 19},
      {entry_with_size("1.0"), "invalid type: floating point `1.0`, expected i64", 1, 56},
      {entry_with_size("1e3"), "invalid type: floating point `1e3`, expected i64", 1, 56},
      {entry_with_size("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64", 1, 72},
      {entry_with_size("-9223372036854775809"),
       "invalid value: integer `-9223372036854775809`, expected i64", 1, 73},
      {entry_with_size("18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected i64", 1, 73},
      {entry_with_size(R"("12")"), R"(invalid type: string "12", expected i64)", 1, 56},
      // The hub's own text in a fault: escaped so it cannot steer the terminal, cut so it cannot flood it.
      {entry_with_size("\"\xE2\x80\xAE\xC2\x9B\""), R"(invalid type: string "\u{202e}\u{9b}", expected i64)", 1, 59},
      {entry_with_size("\"" + std::string(1000, 'x') + "\""),
       "invalid type: string \"" + std::string(300, 'x') + "\"\xE2\x80\xA6(700 more bytes), expected i64", 1, 1054},
      {entry_with_size(std::string(1000, '1')),
       "invalid value: integer `" + std::string(300, '1') + "\xE2\x80\xA6(700 more bytes)`, expected i64", 1, 1053},
      {entry_with_size("null"), "invalid type: null, expected i64", 1, 53},
      {R"({"files":[{"name":null}]})", "invalid type: null, expected a string", 1, 19},
      {R"({"files":[{"name":["a"]}]})", "invalid type: sequence, expected a string", 1, 19},
      {R"({"files":[{"name":true}]})", "invalid type: boolean `true`, expected a string", 1, 19},
      {R"({"files":["x"]})", R"(invalid type: string "x", expected struct DlFile)", 1, 13},
      {R"({"files":[7]})", "invalid type: integer `7`, expected struct DlFile", 1, 12},
      {R"({"files":{}})", "invalid type: map, expected a sequence", 1, 10},
      {R"("x")", R"(invalid type: string "x", expected struct Index)", 1, 3},
      {R"({"files":[["a","/p","f",1]]})", "invalid length 4, expected struct DlFile with 5 elements",
       1, 26},
      {R"({"files":[["a","/p","f",1,2,3]]})",
       "invalid length 6, expected struct DlFile with 5 elements", 1, 30},
      {R"({"files":[[1,"/p","f",1,2]]})", "invalid type: integer `1`, expected a string", 1, 13},
      {"{\n  \"files\": [\n    {\"name\": 1}]}", "expected a string", 3, 15},
      {R"({"files":[],})", "syntax error", 1, 13},
      {R"({"files":[]/**/})", "syntax error", 1, 12},
      {"{\"files\":[{\"name\":\"\xff\"}]}", "syntax error", 1, 20},
      {"{\"x\":" + std::string(100000, '['), "recursion limit exceeded", 1, 261},
  };
  for (const Bad& c : cases) {
    // Shortened because the recursion case is 100005 bytes long and would flood the failure
    // output.
    SCOPED_TRACE(c.text.substr(0, 80));
    const ListingResult r = read_listing(c.text);
    EXPECT_FALSE(r.has_value());
    expect_fault(r.error(), c);
  }
}

// What a hub sends in place of a listing when it refuses: its own words are found only in a JSON
// object's string member `error` or `message`.
TEST(HubErrorText, TakesErrorElseMessageOfAnObject) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> words;
  };
  const Case cases[] = {
      {"error member", R"({"error":"Repo not found"})", "Repo not found"},
      {"message member", R"( {"message":"Invalid token"} )", "Invalid token"},
      {"error before message", R"({"message":"m","error":"e"})", "e"},
      {"error not a string, message is", R"({"error":true,"message":"m"})", "m"},
      {"empty error, message is", R"({"error":"","message":"m"})", "m"},
      {"escapes are decoded, not filtered", R"({"error":"a\u001b[2J"})", "a\x1b[2J"},
      {"nested error object", R"({"error":{"message":"m"}})", std::nullopt},
      {"empty error alone", R"({"error":""})", std::nullopt},
      {"an array", R"(["error"])", std::nullopt},
      {"a bare string", R"("Repo not found")", std::nullopt},
      {"not JSON", "<html>Repo not found</html>", std::nullopt},
      {"trailing text", R"({"error":"x"} more)", std::nullopt},
      {"large document", R"({"error":"x","pad":")" + std::string(64 << 10, 'p') + R"("})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_error_text(c.text), c.words) << c.name;
}

// The same text can mean different things to the two readers. `[[]]` is an index with no files to
// `read_listing`, but here it is a list holding one entry with none of its five elements, reported
// at the inner closing bracket.
TEST(ReadCache, TopLevelIsTheBareArray) {
  const CacheResult empty = read_cache(" [] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Array and object entries may be mixed within one list.
  const CacheResult mixed = read_cache(R"([["a","/p","f",1,2],{"name":"b","path":"/q","type":"g","size":3,"mtime":4}])");
  ASSERT_TRUE(mixed.has_value()) << mixed.error().message();
  EXPECT_EQ(*mixed, (FileList{{"a", "/p", "f", 1, 2}, {"b", "/q", "g", 3, 4}}));

  const std::vector<Bad> cases = {
      {R"({"files":[]})", "invalid type: map, expected a sequence", 1, 1},
      {"[[]]", "invalid length 0, expected struct DlFile with 5 elements", 1, 3},
      {"[] []", "trailing characters", 1, 4},
      {R"([{"name":"a","path":"/p","type":"f","size":1}])", "missing field `mtime`", 1, 45},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    const CacheResult r = read_cache(c.text);
    EXPECT_FALSE(r.has_value());
    expect_fault(r.error(), c);
  }
}

// An empty list is written as `[]` with no line break inside, and no document ends in a newline.
// Members always come in field order, whatever their values.
TEST(CacheDocument, WritesExactBytes) {
  EXPECT_EQ(cache_document({}), "[]");
  EXPECT_EQ(cache_document({{"a.bin", "/models/o/r/a.bin", "file", 12, 1700000000}}),
            "[\n"
            "  {\n"
            "    \"name\": \"a.bin\",\n"
            "    \"path\": \"/models/o/r/a.bin\",\n"
            "    \"type\": \"file\",\n"
            "    \"size\": 12,\n"
            "    \"mtime\": 1700000000\n"
            "  }\n"
            "]");
  // Covers the comma between records, an empty string that is still written, and both integer
  // limits.
  EXPECT_EQ(cache_document({{"a", "/a", "f", 0, -5}, {"b", "/b", "", i64_min, i64_max}}),
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"path\": \"/a\",\n"
            "    \"type\": \"f\",\n"
            "    \"size\": 0,\n"
            "    \"mtime\": -5\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\",\n"
            "    \"path\": \"/b\",\n"
            "    \"type\": \"\",\n"
            "    \"size\": -9223372036854775808,\n"
            "    \"mtime\": 9223372036854775807\n"
            "  }\n"
            "]");
}

TEST(CacheDocument, EscapesOnlyWhatJsonRequires) {
  // The NUL is appended as a string of its own, because building a string from a plain literal
  // would stop at it.
  const std::string name = std::string("q\"b\\s/\b\t\n\f\r\x1f\x01\x7f", 14) + std::string(1, '\0') +
                           "é模型";
  const std::string doc = cache_document({{name, "/p", "f", 1, 2}});
  EXPECT_NE(doc.find(R"("name": "q\"b\\s/\b\t\n\f\r\u001f\u0001)" "\x7f" R"(\u0000é模型",)"),
            std::string::npos)
      << doc;
}

// A long list, or one long name escaped six times over, is handed on in pieces and never held
// whole; a piece that cannot be taken ends the writing.
TEST(CacheDocument, WrittenInPieces) {
  FileList files{{std::string(100 << 10, '\x01'), "/p", "file", 1, 2}};
  for (int i = 0; i < 5000; ++i) files.push_back({"n" + std::to_string(i), "/models/o/r/n" + std::to_string(i), "file", i, i});
  std::vector<std::size_t> sizes;
  std::string whole;
  ASSERT_TRUE(write_cache_document(files, [&](std::string_view piece) {
    sizes.push_back(piece.size());
    whole.append(piece);
    return true;
  }));
  EXPECT_EQ(whole, cache_document(files));
  EXPECT_GT(sizes.size(), 10u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), std::size_t{(64 << 10) + 6 * (16 << 10)});

  int calls = 0;
  EXPECT_FALSE(write_cache_document(files, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// A file holding `bytes`, open for reading from its start.
struct TempFile {
  // `tmpfile` opens the file for both writing and reading, and it is deleted when closed.
  std::FILE* file = std::tmpfile();
  explicit TempFile(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // The bytes must leave stdio's own buffer before a reader that uses the descriptor can see
    // them.
    std::fflush(file);
    // The descriptor shares its offset with the stream. Left at the end after writing, it would
    // make the first read report end of file.
    std::rewind(file);
  }
  ~TempFile() { std::fclose(file); }
  // Still owned by `file`, so it is valid only while this object lives.
  int fd() const { return fileno(file); }
};

FileList sample_list() {
  FileList files;
  // The first name alone outgrows the read buffer, so buffer boundaries fall inside a string,
  // inside escapes and inside multi-byte characters; the short records move later boundaries
  // through keys, numbers and punctuation.
  std::string long_name;
  // Each round adds 7 bytes plus the digits of `i`, 15390 bytes in all, and escaping the quote and
  // the tab adds 3000 more in the document. The running number makes the pieces differ, so a lost
  // or repeated stretch shows up in the comparison.
  for (int i = 0; i < 1500; ++i) long_name += "é\"\t模" + std::to_string(i);
  files.push_back({long_name, "/models/o/r/long", "file", -1, i64_min});
  // The path's tail runs from 0 to 36 characters and then starts again, so record lengths vary and
  // boundaries do not keep falling at the same place in a record.
  for (int i = 0; i < 600; ++i)
    files.push_back({"n" + std::to_string(i), "/models/o/r/d/" + std::string(i % 37, 'x'), "file",
                     i * 1000003LL, i64_max - i});
  return files;
}

TEST(ReadCacheFd, RoundTripsThroughAFile) {
  for (const FileList& files : {FileList{}, sample_list()}) {
    const std::string doc = cache_document(files);
    TempFile temp(doc);
    const CacheResult r = read_cache_fd(temp.fd());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, files);
  }
}

TEST(ReadCacheFd, FaultPositionCountsAcrossBuffers) {
  std::string doc = cache_document(sample_list());
  // Guards the premise of the test: the document must span more than three blocks of 8192 bytes,
  // or the position would not be carried across several buffers.
  ASSERT_GT(doc.size(), 3 * 8192u);
  // `rfind` picks the last record, so everything before it has to parse first. The renamed key is
  // then skipped as an unknown member, and the fault appears only at the record's closing bracket.
  doc.replace(doc.rfind("\"mtime\""), 7, "\"mtim\"");  // the last record now lacks mtime
  // The in-memory reader gives the reference position, which the descriptor reader must match
  // exactly.
  const Fault in_memory = read_cache(doc).error();
  TempFile temp(doc);
  const CacheResult r = read_cache_fd(temp.fd());
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description, "missing field `mtime`");
  EXPECT_EQ(r.error().line, in_memory.line);
  EXPECT_EQ(r.error().column, in_memory.column);
  // The faulty record's "}" stands on the line before the final "]".
  EXPECT_EQ(r.error().line, static_cast<std::uint64_t>(std::count(doc.begin(), doc.end(), '\n')));
}

TEST(ReadCacheFd, RejectsCutOffFile) {
  const std::string doc = cache_document(sample_list());
  // The cuts leave only the opening bracket, end at and shortly after 8192 bytes, both inside the
  // long first name, and drop nothing but the final `]`. Even that last one must fail, although
  // every record is complete.
  for (std::size_t cut : {std::size_t{1}, std::size_t{8192}, std::size_t{9000}, doc.size() - 1}) {
    SCOPED_TRACE(cut);
    TempFile temp(doc.substr(0, cut));
    const CacheResult r = read_cache_fd(temp.fd());
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().description, "EOF while parsing a value");
  }
}

TEST(ReadCacheFd, ReadErrorHasNoPosition) {
  // Descriptor -1 is never open, so the read itself fails and there is no place in a document to
  // point at.
  const CacheResult r = read_cache_fd(-1);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 0u);
  EXPECT_FALSE(r.error().description.empty());
  EXPECT_EQ(r.error().message(), r.error().description);
}

TEST(Fault, MessageCarriesPosition) {
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas.
  EXPECT_EQ((Fault{"trailing characters", 2, 7}.message()), "trailing characters at line 2 column 7");
}

}  // namespace
}  // namespace quillmoor::download
