#include "http/field_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmoor::http {
namespace {

constexpr std::uint64_t u64_max = 18446744073709551615u;

TEST(ContentLength, PlainDecimalWithin64Bits) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"0", 0},
      {"300000", 300000},
      {"007", 7},
      {"18446744073709551615", u64_max},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"10, 10", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(content_length(c.value), c.length) << '"' << c.value << '"';
}

TEST(ContentRange, FirstLastAndCompleteLength) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> first, last, complete;
  };
  const Case cases[] = {
      {"bytes 0-9/10", 0, 9, 10},
      {"bytes 70001-299999/300000", 70001, 299999, 300000},
      {"bytes 30000-59999/*", 30000, 59999, std::nullopt},
      {"bytes 5-5/6", 5, 5, 6},
      // The first byte is read on its own: what follows it does not make it unusable.
      {"bytes 4-xyz", 4, std::nullopt, std::nullopt},
      {"bytes 4-9", 4, std::nullopt, std::nullopt},
      {"bytes 4-9/", 4, std::nullopt, std::nullopt},
      {"bytes 4-9/1x", 4, std::nullopt, std::nullopt},
      // So is the complete length: it is the size the answer states, whatever it says of its range.
      {"bytes 9-4/10", 9, std::nullopt, 10},
      {"bytes 4-18446744073709551616/10", 4, std::nullopt, 10},
      {"bytes  4-9/10", std::nullopt, std::nullopt, 10},
      {"bytes 4-9/18446744073709551616", 4, std::nullopt, std::nullopt},
      // A 416's: no range, only the size.
      {"bytes */10", std::nullopt, std::nullopt, 10},
      {"bytes */0", std::nullopt, std::nullopt, 0},
      {"bytes */*", std::nullopt, std::nullopt, std::nullopt},
      {"bytes=4-9/10", std::nullopt, std::nullopt, std::nullopt},
      {"Bytes 4-9/10", std::nullopt, std::nullopt, std::nullopt},
      {"bytes 4", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(range_first(c.value), c.first);
    EXPECT_EQ(range_last(c.value), c.last);
    EXPECT_EQ(complete_length(c.value), c.complete);
  }
}

TEST(AcceptRanges, OnlyTheExactUnit) {
  EXPECT_TRUE(declares_byte_ranges("bytes"));
  for (const char* value : {"Bytes", "BYTES", " bytes", "bytes ", "bytes, none", "none", ""})
    EXPECT_FALSE(declares_byte_ranges(value)) << '"' << value << '"';
}

// The essence is what a page meant for a browser is told by: case and parameters do not change it.
TEST(MediaType, EssenceInLowerCase) {
  struct Case {
    std::string value;
    std::optional<std::string> essence;
  };
  const Case cases[] = {
      {"text/html", "text/html"},
      {"Text/HTML; charset=utf-8", "text/html"},
      {" \ttext/html ;charset=utf-8", "text/html"},
      {"application/xhtml+xml", "application/xhtml+xml"},
      {"text/htmlx", "text/htmlx"},
      {"application/json; charset=\"a;b\"", "application/json"},
      {"text", std::nullopt},
      {"text/", std::nullopt},
      {"/html", std::nullopt},
      {"te xt/html", std::nullopt},
      {"text/html(x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(media_type(c.value), c.essence) << '"' << c.value << '"';
}

TEST(RangeHeader, OpenEndedFromTheOffset) {
  EXPECT_EQ(range_header(0), "bytes=0-");
  EXPECT_EQ(range_header(70001), "bytes=70001-");
  EXPECT_EQ(range_header(u64_max), "bytes=18446744073709551615-");
}

}  // namespace
}  // namespace quillmoor::http
