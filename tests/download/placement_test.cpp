#include "download/placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmoor::download {
namespace {

using Decision = boost::system::result<Placement, Refusal>;

std::string show(const Decision& d) {
  if (!d) {
    switch (d.error()) {
      case Refusal::status: return "refused: status";
      case Refusal::size: return "refused: size";
      case Refusal::range: return "refused: range";
      case Refusal::length: return "refused: length";
    }
  }
  const Placement& p = *d;
  std::string s = "first " + std::to_string(p.first) + (p.append ? ", append" : "") +
                  (p.repeat ? ", repeat " + std::to_string(p.repeat) : "") + (p.body ? "" : ", no body") +
                  (p.cut_when_complete ? ", cut when complete" : "");
  switch (p.unfinished) {
    case Unfinished::keep: return s;
    case Unfinished::take_back: return s + ", unfinished: take back";
    case Unfinished::cut_at_body: return s + ", unfinished: cut at body";
  }
  return s;
}

// Answer heads as the transfer reads them.
AnswerHead status_only(unsigned status) { return AnswerHead{.status = status}; }
AnswerHead whole(std::optional<std::uint64_t> length) {
  return AnswerHead{.status = 200, .length_declared = length.has_value(), .length = length};
}
AnswerHead partial(std::uint64_t first, std::optional<std::uint64_t> last, std::optional<std::uint64_t> length) {
  return AnswerHead{.status = 206, .length_declared = length.has_value(), .length = length,
                    .range_first = first, .range_last = last};
}

const Remote ten{10, true};
const Remote ten_no_ranges{10, false};
const Remote empty{0, true};
const Remote big{100000, true};

TEST(Place, WhereEachAnswerGoes) {
  struct Case {
    std::string name;
    Remote remote;
    std::uint64_t local;  // local length
    AnswerHead head;
    Decision expected;
  };
  AnswerHead unreadable_length = whole(std::nullopt);
  unreadable_length.length_declared = true;
  AnswerHead without_range = partial(4, 9, 6);
  without_range.range_first = without_range.range_last = std::nullopt;

  const Case cases[] = {
      // The rest of the file, as asked for.
      {"nothing on disk, partial from 0", ten, 0, partial(0, 9, 10),
       Placement{.append = true, .cut_when_complete = true}},
      {"partial file, ranges declared", ten, 4, partial(4, 9, 6), Placement{.first = 4, .append = true}},
      // Written at the offset all the same, not from byte 0.
      {"partial file, ranges not declared", ten_no_ranges, 4, partial(4, 9, 6), Placement{.first = 4}},
      {"partial answer of undeclared length", ten, 4, partial(4, 9, std::nullopt),
       Placement{.first = 4, .append = true}},
      {"partial answer, range tail unreadable, length the missing part", ten, 4, partial(4, std::nullopt, 6),
       Placement{.first = 4, .append = true}},
      // The whole file where a range was asked for: over the old bytes from 0, never appended.
      {"range ignored, whole file with its length", ten, 4, whole(10), Placement{.cut_when_complete = true}},
      // Of undeclared length it must prove itself: repeat the bytes on disk, and give back what it
      // added unless it ends at the remote size.
      {"whole file of undeclared length, nothing on disk", ten, 0, whole(std::nullopt),
       Placement{.cut_when_complete = true, .unfinished = Unfinished::take_back}},
      {"whole file of undeclared length over a partial file", ten, 4, whole(std::nullopt),
       Placement{.repeat = 4, .cut_when_complete = true, .unfinished = Unfinished::take_back}},
      // A longer local file is another version: fetched again from 0 and cut to size.
      {"longer local file, whole answer", ten, 12, whole(10), Placement{.cut_when_complete = true}},
      {"longer local file, whole of undeclared length", ten, 12, whole(std::nullopt),
       Placement{.cut_when_complete = true}},
      {"longer local file, partial answer from 0", ten, 12, partial(0, 9, 10), Placement{.cut_when_complete = true}},
      // Servers refuse every range of an empty file.
      {"416 for byte 0 of an empty remote file", empty, 0, status_only(416),
       Placement{.body = false, .cut_when_complete = true}},
      {"416 for byte 0 of an empty remote file, longer local file", empty, 3, status_only(416),
       Placement{.body = false, .cut_when_complete = true}},
      {"416 for a file that is not empty", ten, 0, AnswerHead{.status = 416, .length_declared = true, .length = 0},
       Refusal::status},
      {"416 past a partial file", ten, 4, status_only(416), Refusal::status},
      // Error answers and answers that are not the file.
      {"no content", ten, 4, status_only(204), Refusal::status},
      {"not found", ten, 0, status_only(404), Refusal::status},
      {"unavailable", ten, 4, status_only(503), Refusal::status},
      {"partial answer from another byte", ten, 4, partial(0, 9, 10), Refusal::range},
      {"partial answer without its range", ten, 4, without_range, Refusal::range},
      {"page sent with a success status", ten, 0, whole(9), Refusal::length},
      {"page sent with a success status over a partial file", ten, 4, whole(5), Refusal::length},
      {"length that is no number", ten, 0, unreadable_length, Refusal::length},
      {"partial answer shorter than its range", ten, 4, partial(4, 9, 5), Refusal::length},
      // Slices: servers that cap one answer send part of the open-ended range asked for.
      {"first slice", big, 0, partial(0, 29999, 30000), Placement{.append = true, .cut_when_complete = true}},
      {"slice in the middle", big, 30000, partial(30000, 59999, 30000), Placement{.first = 30000, .append = true}},
      {"last slice", big, 90000, partial(90000, 99999, 10000), Placement{.first = 90000, .append = true}},
      {"slice, ranges not declared", Remote{100000, false}, 30000, partial(30000, 59999, 30000),
       Placement{.first = 30000}},
      {"slice of a longer local file", big, 100005, partial(0, 29999, 30000),
       Placement{.cut_when_complete = true, .unfinished = Unfinished::cut_at_body}},
      {"slice whose length disagrees with its range", big, 30000, partial(30000, 59999, 29999), Refusal::length},
      {"length of the missing part, range naming less", big, 30000, partial(30000, 59999, 70000),
       Refusal::length},
      {"slice running past the remote end", big, 90000, partial(90000, 119999, 30000), Refusal::length},
      {"whole answer of a slice's length", big, 30000, whole(30000), Refusal::length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(place(c.remote, c.local, c.head)), show(c.expected));
  }
}

TEST(Place, LongerLocalFileIsAskedForFromByteZero) {
  EXPECT_EQ(range_from(ten, 0), 0u);
  EXPECT_EQ(range_from(ten, 4), 4u);
  EXPECT_EQ(range_from(ten, 12), 0u);
}

TEST(ReadProbe, OnlyASuccessWithASizeDescribesTheFile) {
  struct Case {
    unsigned status;
    std::optional<std::uint64_t> length;
    bool ranges;
    boost::system::result<Remote, Refusal> expected;
  };
  const Case cases[] = {
      {200, 10, true, Remote{10, true}},
      {200, 0, false, Remote{0, false}},
      {204, 7, true, Remote{7, true}},
      {404, 10, true, Refusal::status},
      {500, 10, false, Refusal::status},
      {302, 10, false, Refusal::status},
      {200, std::nullopt, true, Refusal::size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto got = read_probe(c.status, c.length, c.ranges);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_EQ(*got, *c.expected);
    else EXPECT_EQ(got.error(), c.expected.error());
  }
}

}  // namespace
}  // namespace quillmoor::download
