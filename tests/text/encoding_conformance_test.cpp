// Walks the standard's own label list and decoding tables and compares our results with them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/hex.h"
#include "text/encoding.h"
#include "text/utf8.h"

namespace quillmoor::text {
namespace {

namespace json = boost::json;
using quillmoor::testing::hex;

// A missing or unreadable file names itself rather than failing as a JSON parse error.
json::value load(const std::string& file) {
  const std::string path = std::string(QUILLMOOR_TESTDATA) + "/encoding/" + file;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // Skipping the read when the open failed leaves the text empty, so a missing file and an empty
  // one end in the same exception below. Malformed JSON still throws from the parser.
  if (in) text << in.rdbuf();
  if (text.str().empty()) throw std::runtime_error("cannot read test data file " + path);
  return json::parse(text.str());
}

const json::object& indexes() {
  // Parsed on the first call and kept for the rest of the process, so the references the tests
  // take into it stay valid. If load throws, the static stays uninitialised and the next call
  // tries again.
  static const json::value value = load("indexes.json");
  return value.as_object();
}

std::string utf8(const std::u32string& code_points) {
  std::string out;
  for (const char32_t c : code_points) append_utf8(out, c);
  return out;
}

// Decodes `bytes` and records a mismatch; mismatches are reported together, a few per encoding.
struct Walk {
  explicit Walk(std::string name) : encoding(std::move(name)) {}

  std::string encoding;
  int checked = 0;
  std::vector<std::string> mismatches;

  void expect(const std::string& bytes, const std::string& text) {
    ++checked;
    // The label must be a known one: the optional is dereferenced unchecked. Label lookup runs
    // again for each sequence.
    const auto got = decode(bytes, *encoding_for_label(encoding));
    if (got != text) mismatches.push_back(hex(bytes) + "-> " + hex(got) + "expected " + hex(text));
  }

  ~Walk() {
    // The report comes from the destructor, so a Walk's scope decides when its results appear.
    // Requiring at least one check makes an empty table fail instead of passing unnoticed.
    EXPECT_GT(checked, 0) << encoding;
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(mismatches.empty()) << encoding << ": " << mismatches.size() << " of " << checked
                                    << " sequences decode differently, for instance "
                                    << mismatches.front();
  }
};

// What a two-byte sequence whose pointer is `entry` decodes to: the code point, or U+FFFD
// followed by the trail byte when that is ASCII (the standard reads it again).
std::string expected_pair(const json::value& entry, char trail) {
  if (!entry.is_null()) return utf8({static_cast<char32_t>(entry.to_number<int64_t>())});
  std::string text = "\xEF\xBF\xBD";
  // In Big5, for example, 81 40 has no code point and gives U+FFFD and then "@", while 81 A1 gives
  // U+FFFD alone.
  if (static_cast<unsigned char>(trail) < 0x80) text += trail;
  return text;
}

TEST(EncodingConformance, EveryLabelNamesItsEncoding) {
  const json::value sections = load("encodings.json");
  int labels = 0;
  for (const auto& section : sections.as_array()) {
    for (const auto& entry : section.at("encodings").as_array()) {
      const std::string_view name = entry.at("name").as_string();
      for (const auto& label_value : entry.at("labels").as_array()) {
        std::string label(label_value.as_string());
        ++labels;
        auto found = encoding_for_label(label);
        ASSERT_TRUE(found) << label;
        EXPECT_EQ(found->name(), name) << label;
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF. The label is changed in place, so later failure messages show it in capitals.
        for (auto& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // One lookup covers both rules: case is ignored, and all five ASCII whitespace characters
        // are trimmed, some at each end.
        found = encoding_for_label("\t " + label + "\n\f\r");
        ASSERT_TRUE(found) << label;
        EXPECT_EQ(found->name(), name) << label;
      }
    }
  }
  EXPECT_EQ(labels, 228);  // the whole of the data file was read
}

TEST(EncodingConformance, SingleByteEncodingsMatchTheirIndexes) {
  for (const auto& [key, table] : indexes()) {
    // A single-byte index has 128 entries, one for each byte from 0x80 to 0xFF, so the size tells
    // these tables from the multi-byte ones.
    if (table.as_array().size() != 128 || key == "iso-2022-jp-katakana") continue;
    Walk walk(std::string{key});
    for (int b = 0; b < 256; ++b) {
      // Bytes below 0x80 must decode to themselves. The two branches yield a temporary value,
      // which the const reference keeps alive for the loop body.
      const auto& entry = b < 0x80 ? json::value(b) : table.as_array()[b - 0x80];
      walk.expect(std::string(1, static_cast<char>(b)),
                  entry.is_null() ? "\xEF\xBF\xBD" : utf8({static_cast<char32_t>(entry.to_number<int64_t>())}));
    }
  }
}

TEST(EncodingConformance, Gb18030TwoByteSequencesMatchTheIndex) {
  const auto& table = indexes().at("gb18030").as_array();
  for (const char* label : {"gbk", "gb18030"}) {
    Walk walk(label);
    for (size_t p = 0; p < table.size(); ++p) {
      // Each lead byte covers 190 trails, 40 to 7E and 80 to FE; the larger offset skips 7F.
      // Pointer 62 gives 81 7E and pointer 63 gives 81 80.
      const size_t t = p % 190;
      const std::string bytes{static_cast<char>(p / 190 + 0x81), static_cast<char>(t + (t < 0x3F ? 0x40 : 0x41))};
      walk.expect(bytes, expected_pair(table[p], bytes[1]));
    }
  }
}

TEST(EncodingConformance, Gb18030FourByteRangesMatchTheIndex) {
  const auto& ranges = indexes().at("gb18030-ranges").as_array();
  const auto bytes_of = [](int64_t p) {
    // The digits have bases 10, 126 and 10 after the first byte, hence 1260 and 12600. Pointer
    // 39419 gives 3, 1, 35 and 9, which is 84 31 A4 39.
    return std::string{static_cast<char>(p / 12600 + 0x81), static_cast<char>(p / 1260 % 10 + 0x30),
                       static_cast<char>(p / 10 % 126 + 0x81), static_cast<char>(p % 10 + 0x30)};
  };
  Walk walk("gb18030");
  for (size_t k = 0; k < ranges.size(); ++k) {
    const int64_t pointer = ranges[k].as_array()[0].to_number<int64_t>();
    const auto code_point = static_cast<char32_t>(ranges[k].as_array()[1].to_number<int64_t>());
    // Pointer 7457 is the one exception to the ranges; the decode tests cover it.
    if (pointer != 7457) walk.expect(bytes_of(pointer), utf8({code_point}));
    // Code points rise in step with pointers inside a range, so checking its two ends is enough to
    // catch a wrong offset. The last range has no successor to mark its end, so only its first
    // pointer is checked.
    if (k + 1 < ranges.size()) {
      int64_t last = ranges[k + 1].as_array()[0].to_number<int64_t>() - 1;
      if (pointer <= 39419 && last > 39419) last = 39419;  // pointers 39420-188999 have no code point
      if (last != 7457) walk.expect(bytes_of(last), utf8({static_cast<char32_t>(code_point + (last - pointer))}));
    }
  }
}

TEST(EncodingConformance, Big5SequencesMatchTheIndex) {
  const auto& table = indexes().at("big5").as_array();
  // These four pointers decode to a letter and a combining mark, as the decoder itself says.
  const std::map<size_t, std::string> two_code_points = {
      {1133, utf8(U"\u00CA\u0304")}, {1135, utf8(U"\u00CA\u030C")},
      {1164, utf8(U"\u00EA\u0304")}, {1166, utf8(U"\u00EA\u030C")}};
  Walk walk("big5");
  for (size_t p = 0; p < table.size(); ++p) {
    // Each lead covers 157 trails, 40 to 7E and A1 to FE. Pointer 1133 is 7 * 157 + 34, so its
    // bytes are 88 62.
    const size_t t = p % 157;
    const std::string bytes{static_cast<char>(p / 157 + 0x81), static_cast<char>(t + (t < 0x3F ? 0x40 : 0x62))};
    const auto special = two_code_points.find(p);
    walk.expect(bytes, special != two_code_points.end() ? special->second : expected_pair(table[p], bytes[1]));
  }
}

TEST(EncodingConformance, Jis0208SequencesMatchTheIndex) {
  const auto& table = indexes().at("jis0208").as_array();
  {
    Walk walk("shift_jis");
    for (size_t p = 0; p < table.size(); ++p) {
      const size_t lead = p / 188;
      const size_t t = p % 188;
      // Leads run from 81 to 9F and resume at E0, and trails skip 7F. Pointer 8836 is 47 * 188,
      // which gives F0 40 and U+E000, the start of the range handled below.
      const std::string bytes{static_cast<char>(lead + (lead < 0x1F ? 0x81 : 0xC1)),
                              static_cast<char>(t + (t < 0x3F ? 0x40 : 0x41))};
      // The index leaves 8836-10715 empty; Shift_JIS maps them to the Private Use Area.
      walk.expect(bytes, p >= 8836 && p <= 10715 ? utf8({static_cast<char32_t>(0xE000 + p - 8836)})
                                                 : expected_pair(table[p], bytes[1]));
    }
  }
  Walk euc_jp("euc-jp");
  Walk iso_2022_jp("iso-2022-jp");
  // Both encodings have 94 values per byte, so they reach only the first 8836 pointers; the rest
  // of the table is checked through Shift_JIS alone.
  for (size_t p = 0; p < 94 * 94; ++p) {
    const char lead = static_cast<char>(p / 94);
    const char trail = static_cast<char>(p % 94);
    euc_jp.expect({static_cast<char>(lead + 0xA1), static_cast<char>(trail + 0xA1)},
                  expected_pair(table[p], static_cast<char>(trail + 0xA1)));
    // Both bytes are in the trail range, so a pointer without a code point consumes both.
    iso_2022_jp.expect("\x1B$B" + std::string{static_cast<char>(lead + 0x21), static_cast<char>(trail + 0x21)},
                       table[p].is_null() ? "\xEF\xBF\xBD" : utf8({static_cast<char32_t>(table[p].to_number<int64_t>())}));
  }
}

TEST(EncodingConformance, Jis0212SequencesMatchTheIndex) {
  const auto& table = indexes().at("jis0212").as_array();
  Walk walk("euc-jp");
  for (size_t p = 0; p < table.size(); ++p) {
    // The prefix 8F selects this second table in EUC-JP. Both following bytes start at A1, so the
    // trail is never ASCII and a null entry is expected as U+FFFD alone.
    const std::string bytes{'\x8F', static_cast<char>(p / 94 + 0xA1), static_cast<char>(p % 94 + 0xA1)};
    walk.expect(bytes, expected_pair(table[p], bytes[2]));
  }
}

TEST(EncodingConformance, EucKrSequencesMatchTheIndex) {
  const auto& table = indexes().at("euc-kr").as_array();
  Walk walk("euc-kr");
  for (size_t p = 0; p < table.size(); ++p) {
    // Trails run from 41 to FE without a gap here, so one offset serves all 190. Those below 80
    // are ASCII and are expected again after U+FFFD when the entry is null.
    const std::string bytes{static_cast<char>(p / 190 + 0x81), static_cast<char>(p % 190 + 0x41)};
    walk.expect(bytes, expected_pair(table[p], bytes[1]));
  }
}

}  // namespace
}  // namespace quillmoor::text
