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
      case Refusal::revision: return "refused: revision";
    }
  }
  const Placement& p = *d;
  std::string s = "first " + std::to_string(p.first) + (p.append ? ", append" : "") +
                  (p.repeat ? ", repeat " + std::to_string(p.repeat) : "") + (p.body ? "" : ", no body") +
                  (p.start_over ? ", start over" : "");
  switch (p.unfinished) {
    case Unfinished::keep: return s;
    case Unfinished::take_back: return s + ", unfinished: take back";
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

const Remote ten{{10}, true};
const Remote ten_no_ranges{{10}, false};
const Remote empty{{0}, true};
const Remote big{{100000}, true};

TEST(Place, WhereEachAnswerGoes) {
  struct Case {
    std::string name;
    Remote remote;
    std::uint64_t local;  // local length, without a record
    AnswerHead head;
    Decision expected;
  };
  AnswerHead unreadable_length = whole(std::nullopt);
  unreadable_length.length_declared = true;
  AnswerHead without_range = partial(4, 9, 6);
  without_range.range_first = without_range.range_last = std::nullopt;

  const Case cases[] = {
      // The rest of the file, as asked for.
      {"nothing on disk, partial from 0", ten, 0, partial(0, 9, 10), Placement{.append = true}},
      {"partial file, ranges declared", ten, 4, partial(4, 9, 6), Placement{.first = 4, .append = true}},
      // Written at the offset all the same, not from byte 0.
      {"partial file, ranges not declared", ten_no_ranges, 4, partial(4, 9, 6), Placement{.first = 4}},
      {"partial answer of undeclared length", ten, 4, partial(4, 9, std::nullopt),
       Placement{.first = 4, .append = true}},
      {"partial answer, range tail unreadable, length the missing part", ten, 4, partial(4, std::nullopt, 6),
       Placement{.first = 4, .append = true}},
      // The whole file where a range was asked for: over the old bytes from 0, never appended.
      {"range ignored, whole file with its length", ten, 4, whole(10), Placement{}},
      // Of undeclared length it must prove itself: repeat the bytes on disk, and give back what it
      // added unless it ends at the remote size (also when it cannot be written).
      {"whole file of undeclared length, nothing on disk", ten, 0, whole(std::nullopt),
       Placement{.unfinished = Unfinished::take_back}},
      {"whole file of undeclared length over a partial file", ten, 4, whole(std::nullopt),
       Placement{.repeat = 4, .unfinished = Unfinished::take_back}},
      // A longer local file is another version: emptied and fetched again from 0.
      {"longer local file, whole answer", ten, 12, whole(10), Placement{.start_over = true}},
      {"longer local file, whole of undeclared length", ten, 12, whole(std::nullopt),
       Placement{.start_over = true, .unfinished = Unfinished::take_back}},
      {"longer local file, partial answer from 0", ten, 12, partial(0, 9, 10),
       Placement{.append = true, .start_over = true}},
      {"longer local file, partial answer from its length", ten, 12, partial(12, std::nullopt, std::nullopt),
       Refusal::range},
      // Servers refuse every range of an empty file.
      {"416 for byte 0 of an empty remote file", empty, 0, status_only(416), Placement{.body = false}},
      {"416 for byte 0 of an empty remote file, longer local file", empty, 3, status_only(416),
       Placement{.body = false, .start_over = true}},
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
      {"first slice", big, 0, partial(0, 29999, 30000), Placement{.append = true}},
      {"slice in the middle", big, 30000, partial(30000, 59999, 30000), Placement{.first = 30000, .append = true}},
      {"last slice", big, 90000, partial(90000, 99999, 10000), Placement{.first = 90000, .append = true}},
      {"slice, ranges not declared", Remote{{100000}, false}, 30000, partial(30000, 59999, 30000),
       Placement{.first = 30000}},
      // Emptied first, so that the next run continues behind the slice instead of fetching it again.
      {"slice of a longer local file", big, 100005, partial(0, 29999, 30000),
       Placement{.append = true, .start_over = true}},
      {"slice whose length disagrees with its range", big, 30000, partial(30000, 59999, 29999), Refusal::length},
      {"length of the missing part, range naming less", big, 30000, partial(30000, 59999, 70000),
       Refusal::length},
      {"slice running past the remote end", big, 90000, partial(90000, 119999, 30000), Refusal::length},
      {"slice ending one byte past the remote end", big, 90000, partial(90000, 100000, 10001), Refusal::length},
      {"whole answer of a slice's length", big, 30000, whole(30000), Refusal::length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(place(c.remote, Local{c.local}, c.head)), show(c.expected));
  }
}

// Validators as the hub sends them.
Validators sent(std::uint64_t size, std::optional<std::string> etag = std::nullopt,
                std::optional<std::string> modified = std::nullopt) {
  return validators_of(size, etag, modified);
}

const std::string monday = "Mon, 07 Dec 2026 10:00:00 GMT", tuesday = "Tue, 08 Dec 2026 10:00:00 GMT";

// A probe's or an answer's head that sends these validators.
template <class Head>
Head sending(Head head, std::optional<std::string> etag, std::optional<std::string> modified) {
  head.sent = {std::move(etag), std::move(modified)};
  return head;
}

// The record kept beside a partial file decides whether its bytes are continued or the file
// starts over from byte 0.
TEST(Place, AnotherRevisionStartsTheFileOver) {
  auto remote = [](std::uint64_t size, std::optional<std::string> etag, std::optional<std::string> modified) {
    return Remote{sent(size, std::move(etag), std::move(modified)), true};
  };
  struct Case {
    std::string name;
    Record record;
    Remote remote;
    bool another;
  };
  const Case cases[] = {
      {"no record", Record{}, remote(10, "\"a\"", monday), false},
      {"same size, ETag and date", kept_record(sent(10, "\"a\"", monday)), remote(10, "\"a\"", monday), false},
      {"another size", kept_record(sent(12, "\"a\"", monday)), remote(10, "\"a\"", monday), true},
      {"another size, nothing else known", kept_record(sent(12)), remote(10, std::nullopt, std::nullopt), true},
      // Weights are republished at the same size.
      {"same size, another ETag", kept_record(sent(10, "\"a\"", monday)), remote(10, "\"b\"", monday), true},
      // The ETag decides where both have one: another date alone is no new revision.
      {"same ETag, another date", kept_record(sent(10, "\"a\"", monday)), remote(10, "\"a\"", tuesday), false},
      {"no ETags, another date", kept_record(sent(10, std::nullopt, monday)), remote(10, std::nullopt, tuesday),
       true},
      // An ETag on one side only leaves the dates out of it.
      {"ETag recorded only, another date", kept_record(sent(10, "\"a\"", monday)),
       remote(10, std::nullopt, tuesday), false},
      {"ETag sent only, another date", kept_record(sent(10, std::nullopt, monday)), remote(10, "\"a\"", tuesday),
       false},
      {"no ETags, a date on one side only", kept_record(sent(10, std::nullopt, monday)),
       remote(10, std::nullopt, std::nullopt), false},
      {"nothing but the same size", kept_record(sent(10)), remote(10, std::nullopt, std::nullopt), false},
      // Values too long to keep whole are compared by their digests.
      {"same long ETag", kept_record(sent(10, std::string(5000, 'e'))), remote(10, std::string(5000, 'e'), monday),
       false},
      {"long ETags differing in the last byte", kept_record(sent(10, std::string(5000, 'e'))),
       remote(10, std::string(4999, 'e') + "f", monday), true},
      // A record that cannot be read leaves the revision of the bytes unknown.
      {"unreadable record", Record{Record::Kind::unreadable}, remote(10, "\"a\"", monday), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Local partial_file{4, c.record};
    EXPECT_EQ(range_from(c.remote, partial_file), c.another ? 0u : 4u);
    auto decided = place(c.remote, partial_file, partial(c.another ? 0 : 4, 9, c.another ? 10 : 6));
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->start_over, c.another);
    EXPECT_EQ(decided->first, c.another ? 0u : 4u);
    // A whole-file answer of undeclared length then has nothing on disk to repeat.
    auto whole_answer = place(c.remote, partial_file, whole(std::nullopt));
    ASSERT_TRUE(whole_answer);
    EXPECT_EQ(whole_answer->repeat, c.another ? 0u : 4u);
  }
}

// The ranged answer may be of another revision than the probe saw (published in between, or a
// cache answering the probe from an older copy): its own validators, compared by the record's
// rule, keep it from being spliced onto the bytes on disk, and name what a whole answer records.
TEST(Place, TheAnswerItselfNamesItsRevision) {
  const Remote tagged{sent(10, "\"a\"", monday), true};
  const Remote dated{sent(10, std::nullopt, monday), true};
  struct Case {
    std::string name;
    Remote remote;
    std::uint64_t local;  // a partial file whose record, if any, matched the probe
    AnswerHead head;
    Decision expected;
    Validators recorded;
  };
  const Case cases[] = {
      {"partial answer of the probe's revision", tagged, 4, sending(partial(4, 9, 6), "\"a\"", monday),
       Placement{.first = 4, .append = true}, tagged.revision},
      {"partial answer without validators", tagged, 4, partial(4, 9, 6), Placement{.first = 4, .append = true},
       tagged.revision},
      {"partial answer of another ETag", tagged, 4, sending(partial(4, 9, 6), "\"b\"", monday), Refusal::revision,
       {}},
      // Into a file that keeps nothing, a partial answer from byte 0 splices nothing: it is its own.
      {"partial answer from 0 of another ETag", tagged, 0, sending(partial(0, 9, 10), "\"b\"", std::nullopt),
       Placement{.append = true}, sent(10, "\"b\"")},
      {"partial answer of another ETag over a longer file", tagged, 12, sending(partial(0, 9, 10), "\"b\"", monday),
       Placement{.append = true, .start_over = true}, sent(10, "\"b\"", monday)},
      {"slice from 0 of another ETag", tagged, 0, sending(partial(0, 4, 5), "\"b\"", std::nullopt),
       Placement{.append = true}, sent(10, "\"b\"")},
      {"partial answer from 0 of the probe's ETag", tagged, 0, sending(partial(0, 9, 10), "\"a\"", tuesday),
       Placement{.append = true}, sent(10, "\"a\"", tuesday)},
      // The rule of the record: the ETag decides where both have one, the date only where neither has.
      {"partial answer, same ETag, another date", tagged, 4, sending(partial(4, 9, 6), "\"a\"", tuesday),
       Placement{.first = 4, .append = true}, tagged.revision},
      {"partial answer with a date only, probe with an ETag", tagged, 4,
       sending(partial(4, 9, 6), std::nullopt, tuesday), Placement{.first = 4, .append = true}, tagged.revision},
      {"partial answer of another date, no ETags", dated, 4, sending(partial(4, 9, 6), std::nullopt, tuesday),
       Refusal::revision, {}},
      {"partial answer with an ETag only, probe with a date", dated, 4,
       sending(partial(4, 9, 6), "\"b\"", std::nullopt), Placement{.first = 4, .append = true}, dated.revision},
      // A whole answer is its own revision: of another one, the bytes on disk go before it lands.
      {"whole answer of another ETag", tagged, 4, sending(whole(10), "\"b\"", tuesday), Placement{.start_over = true},
       sent(10, "\"b\"", tuesday)},
      {"whole answer of another ETag, undeclared length", tagged, 4, sending(whole(std::nullopt), "\"b\"", tuesday),
       Placement{.start_over = true, .unfinished = Unfinished::take_back}, sent(10, "\"b\"", tuesday)},
      {"whole answer of another date, no ETags", dated, 4, sending(whole(10), std::nullopt, tuesday),
       Placement{.start_over = true}, sent(10, std::nullopt, tuesday)},
      {"whole answer of the probe's ETag", tagged, 4, sending(whole(10), "\"a\"", tuesday), Placement{},
       sent(10, "\"a\"", tuesday)},
      {"whole answer with a date only", tagged, 4, sending(whole(10), std::nullopt, tuesday), Placement{},
       sent(10, std::nullopt, tuesday)},
      {"whole answer without validators", tagged, 4, whole(10), Placement{}, tagged.revision},
      {"error page of another ETag", tagged, 4, sending(status_only(404), "\"b\"", std::nullopt), Refusal::status, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Local local{c.local, c.local ? kept_record(c.remote.revision) : Record{}};
    const Decision decided = place(c.remote, local, c.head);
    EXPECT_EQ(show(decided), show(c.expected));
    if (decided) {
      EXPECT_TRUE(answer_revision(c.remote, local, c.head) == c.recorded);
    }
  }
}

TEST(Place, LongerLocalFileIsAskedForFromByteZero) {
  EXPECT_EQ(range_from(ten, Local{0}), 0u);
  EXPECT_EQ(range_from(ten, Local{4}), 4u);
  EXPECT_EQ(range_from(ten, Local{12}), 0u);
}

TEST(ReadProbe, OnlyASuccessWithASizeDescribesTheFile) {
  struct Case {
    ProbeHead head;
    boost::system::result<Remote, Refusal> expected;
  };
  const Case cases[] = {
      {{.status = 200, .length = 10, .ranges = true}, Remote{{10}, true}},
      {{.status = 200, .length = 0}, Remote{{0}, false}},
      {{.status = 204, .length = 7, .ranges = true}, Remote{{7}, true}},
      // The validators are kept as sent, to be recorded beside the bytes.
      {sending(ProbeHead{.status = 200, .length = 10}, "W/\"x\"", monday),
       Remote{{10, Validator{"W/\"x\""}, Validator{monday}}, false}},
      {{.status = 404, .length = 10, .ranges = true}, Refusal::status},
      {{.status = 500, .length = 10}, Refusal::status},
      {{.status = 302, .length = 10}, Refusal::status},
      {sending(ProbeHead{.status = 200, .ranges = true}, "\"x\"", std::nullopt), Refusal::size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.status);
    auto got = read_probe(c.head);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_EQ(*got, *c.expected);
    else EXPECT_EQ(got.error(), c.expected.error());
  }
}

}  // namespace
}  // namespace quillmoor::download
