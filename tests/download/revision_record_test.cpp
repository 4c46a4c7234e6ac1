#include "download/revision_record.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmoor::download {
namespace {

const std::string date = "Mon, 07 Dec 2026 10:00:00 GMT";

Revision sent(std::optional<std::uint64_t> size, std::optional<std::string> etag = std::nullopt,
              std::optional<std::string> modified = std::nullopt) {
  return revision_of(size, {std::move(etag), std::move(modified)});
}

const std::string long_etag = "\"" + std::string(4998, 'e') + "\"";
// The SHA-256 of long_etag.
const std::string long_etag_digest = "cc1ce214831696753b9750e792006f405594af140132c6919c6e21c79770ce39";

TEST(RecordText, WritesWhatIsKnownAndReadsOnlyWhatItWrites) {
  struct Case {
    Revision revision;
    std::string text;
  };
  const std::string obs_text = "\"A\xe9t\xe9\"";  // obs-text, as RFC 9110 allows in an entity tag
  const Case cases[] = {
      {sent(300000), "size=300000\n"},
      {sent(0, "\"a\""), "size=0\netag=\"a\"\n"},
      {sent(18446744073709551615u, std::nullopt, date), "size=18446744073709551615\nlast-modified=" + date + "\n"},
      {sent(7, "W/\"x y\"", date), "size=7\netag=W/\"x y\"\nlast-modified=" + date + "\n"},
      {sent(7, "\"a\tb\""), "size=7\netag=\"a\tb\"\n"},
      // An empty value is a value, not an absent one.
      {sent(7, ""), "size=7\netag=\n"},
      // A value too long for a record is kept as its digest, under a key of its own.
      {sent(7, long_etag, date), "size=7\netag-sha256=" + long_etag_digest + "\nlast-modified=" + date + "\n"},
      {sent(7, std::string(kept_value_limit, 'v')), "size=7\netag=" + std::string(kept_value_limit, 'v') + "\n"},
      {sent(7, "\"a\"", std::string(kept_value_limit + 1, 'd')),
       "size=7\netag=\"a\"\nlast-modified-sha256=" + kept_value(std::string(kept_value_limit + 1, 'd')).text + "\n"},
      // So is one that is not text: present, whatever its bytes.
      {sent(7, obs_text), "size=7\netag-sha256=" + kept_value(obs_text).text + "\n"},
      {sent(7, std::nullopt, "Mon\n07 Dec"), "size=7\nlast-modified-sha256=" + kept_value("Mon\n07 Dec").text + "\n"},
      // A whole answer whose size nothing stated is recorded without one until its end.
      {sent(std::nullopt, "\"a\""), "etag=\"a\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record_text(c.revision), c.text);
    EXPECT_EQ(read_record_text(c.text), c.revision);
  }
}

TEST(RecordText, ValuesAreKeptWholeOnlyAsShortText) {
  struct Case {
    std::string value;
    bool digest;
  };
  const Case cases[] = {
      {"\"abc\"", false},
      {std::string(kept_value_limit, 'v'), false},
      {std::string(kept_value_limit + 1, 'v'), true},
      {"\"A\xe9t\xe9\"", true},
      {"a\nb", true},
      {"a\rb", true},
      {std::string("a\0b", 3), true},
      {"a\x7f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const KeptValue kept = kept_value(c.value);
    EXPECT_EQ(kept.digest, c.digest);
    if (!c.digest) {
      EXPECT_EQ(kept.text, c.value);
    }
  }
  EXPECT_EQ(kept_value(long_etag), (KeptValue{long_etag_digest, true}));
  // Records of earlier versions kept long values whole: they still name the same revision.
  EXPECT_EQ(read_record_text("size=7\netag=" + long_etag + "\n"), sent(7, long_etag));
}

TEST(RecordText, AnythingElseIsNoRecord) {
  const std::string texts[] = {
      // A record that holds no line tells nothing of the bytes.
      "", "size=\n", "size=12", "size=-1\n", "size=1x\n", "size=18446744073709551616\n", "etag=\"a\"\nsize=1\n",
      "size=1\nlast-modified=x\netag=\"a\"\n", "size=1\nsize=1\n", "size=1\nowner=me\n", "size=1\netag=\"a\"",
      "size=1\netag=\"a\"\netag=\"a\"\n",
      // A digest is 64 lower-case hexadecimal digits, and stands in for the value, not beside it.
      "size=1\netag-sha256=abc\n", "size=1\netag-sha256=" + std::string(64, 'G') + "\n",
      "size=1\netag=\"a\"\netag-sha256=" + long_etag_digest + "\n",
      std::string("size=1\n\0\xff", 9)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_record_text(text), std::nullopt);
  }
}

}  // namespace
}  // namespace quillmoor::download
