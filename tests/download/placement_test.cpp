#include "download/placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmoor::download {
namespace {

using Decision = Decided<Placement>;

std::string witness(Witness w) {
  switch (w) {
    case Witness::probe: return "probe";
    case Witness::record: return "record";
    case Witness::disk: return "disk";
  }
  return "?";
}

std::string value(const std::optional<KeptValue>& v) {
  if (!v) return "none";
  return v->digest ? "sha256 " + v->text.substr(0, 8) : v->text;
}

std::string refusal(const Refused& r) {
  switch (r.refusal) {
    case Refusal::status: return "refused: status";
    case Refusal::length_field: return "refused: length field";
    case Refusal::size_unknown: return "refused: size unknown";
    case Refusal::range: return "refused: range (asked from " + std::to_string(r.asked_from) + ")";
    case Refusal::length: return "refused: length (expected " + std::to_string(r.expected) + ")";
    case Refusal::size:
      return "refused: size (" + witness(r.against) + " " + std::to_string(r.stated_size) + ", answer " +
             std::to_string(r.answered_size) + ")";
    case Refusal::revision: {
      const std::string fact = r.fact == RevisionFact::etag ? "ETag" : "Last-Modified";
      return "refused: " + fact + " (" + witness(r.against) + " " + value(r.stated_value) + ", answer " +
             r.answered_value.value_or("none") + ")";
    }
  }
  return "refused: ?";
}

// A decision in words; the size only where the probe stated none.
std::string show(const Remote& remote, const Decision& d) {
  if (!d) return refusal(d.error());
  const Placement& p = *d;
  if (p.complete) return "complete";
  std::string s = "first " + std::to_string(p.first) + (p.append ? ", append" : "") +
                  (p.repeat ? ", repeat " + std::to_string(p.repeat) : "") + (p.body ? "" : ", no body") +
                  (p.start_over ? ", start over" : "") + (p.refetch ? ", refetch" : "");
  if (!remote.revision.size) s += p.size ? ", size " + std::to_string(*p.size) : ", size unknown";
  switch (p.unfinished) {
    case Unfinished::keep: return s;
    case Unfinished::take_back: return s + ", unfinished: take back";
  }
  return s;
}

// Answer heads with their fields as the hub sends them.
AnswerHead status_only(unsigned status) { return AnswerHead{.status = status}; }
AnswerHead whole(std::optional<std::string> length = std::nullopt) {
  return AnswerHead{.status = 200, .length_field = std::move(length)};
}
AnswerHead partial(std::optional<std::string> range, std::optional<std::string> length = std::nullopt) {
  return AnswerHead{.status = 206, .length_field = std::move(length), .range_field = std::move(range)};
}
AnswerHead unsatisfied(std::optional<std::string> range) {
  return AnswerHead{.status = 416, .length_field = "180", .range_field = std::move(range)};
}

Remote probed(std::optional<std::uint64_t> size, bool ranges = true) { return Remote{Revision{size}, ranges}; }

const Remote ten = probed(10);
const Remote ten_no_ranges = probed(10, false);
const Remote empty = probed(0);
const Remote big = probed(100000);
// Servers that answer HEAD without a length: Apache for an empty file, Varnish for one it is still
// fetching.
const Remote unsized = probed(std::nullopt);

TEST(Place, WhereEachAnswerGoes) {
  struct Case {
    std::string name;
    Remote remote;
    std::uint64_t local;  // local length, without a record
    AnswerHead head;
    std::string expected;
  };
  const Case cases[] = {
      // The rest of the file, as asked for.
      {"nothing on disk, partial from 0", ten, 0, partial("bytes 0-9/10", "10"), "first 0, append"},
      {"partial file, ranges declared", ten, 4, partial("bytes 4-9/10", "6"), "first 4, append"},
      // Written at the offset all the same, not from byte 0.
      {"partial file, ranges not declared", ten_no_ranges, 4, partial("bytes 4-9/10", "6"), "first 4"},
      {"partial answer of undeclared length", ten, 4, partial("bytes 4-9/10"), "first 4, append"},
      {"partial answer, range tail unreadable, length the missing part", ten, 4, partial("bytes 4-9", "6"),
       "first 4, append"},
      {"partial answer of unstated size", ten, 4, partial("bytes 4-9/*", "6"), "first 4, append"},
      // The whole file where a range was asked for: over the old bytes from 0, never appended.
      {"range ignored, whole file with its length", ten, 4, whole("10"), "first 0"},
      // Of undeclared length it must prove itself: repeat the bytes on disk, and give back what it
      // added unless it ends at the remote size (also when it cannot be written).
      {"whole file of undeclared length, nothing on disk", ten, 0, whole(), "first 0, unfinished: take back"},
      {"whole file of undeclared length over a partial file", ten, 4, whole(),
       "first 0, repeat 4, unfinished: take back"},
      // A longer local file is another version: emptied and fetched again from 0.
      {"longer local file, whole answer", ten, 12, whole("10"), "first 0, start over"},
      {"longer local file, whole of undeclared length", ten, 12, whole(),
       "first 0, start over, unfinished: take back"},
      {"longer local file, partial answer from 0", ten, 12, partial("bytes 0-9/10", "10"),
       "first 0, append, start over"},
      {"longer local file, partial answer from its length", ten, 12, partial("bytes 12-"),
       "refused: range (asked from 0)"},
      // Servers refuse every range of an empty file.
      {"416 for byte 0 of an empty remote file", empty, 0, unsatisfied("bytes */0"), "first 0, no body"},
      {"416 for byte 0 of an empty remote file, no Content-Range", empty, 0, unsatisfied(std::nullopt),
       "first 0, no body"},
      {"416 for byte 0 of an empty remote file, longer local file", empty, 3, unsatisfied("bytes */0"),
       "first 0, no body, start over"},
      {"416 for a file that is not empty", ten, 0, unsatisfied(std::nullopt), "refused: status"},
      {"416 past a partial file", ten, 4, unsatisfied("bytes */10"), "refused: status"},
      // Error answers and answers that are not the file.
      {"no content", ten, 4, status_only(204), "refused: status"},
      {"not found", ten, 0, status_only(404), "refused: status"},
      {"unavailable", ten, 4, status_only(503), "refused: status"},
      {"partial answer from another byte", ten, 4, partial("bytes 0-9/10", "10"), "refused: range (asked from 4)"},
      {"partial answer without its range", ten, 4, partial(std::nullopt, "6"), "refused: range (asked from 4)"},
      {"length that is no number", ten, 0, whole("ten"), "refused: length field"},
      {"partial answer shorter than its range", ten, 4, partial("bytes 4-9/10", "5"), "refused: length (expected 6)"},
      // Slices: servers that cap one answer send part of the open-ended range asked for.
      {"first slice", big, 0, partial("bytes 0-29999/100000", "30000"), "first 0, append"},
      {"slice in the middle", big, 30000, partial("bytes 30000-59999/100000", "30000"), "first 30000, append"},
      {"last slice", big, 90000, partial("bytes 90000-99999/100000", "10000"), "first 90000, append"},
      {"slice, ranges not declared", probed(100000, false), 30000, partial("bytes 30000-59999/100000", "30000"),
       "first 30000"},
      // Emptied first, so that the next run continues behind the slice instead of fetching it again.
      {"slice of a longer local file", big, 100005, partial("bytes 0-29999/100000", "30000"),
       "first 0, append, start over"},
      {"slice whose length disagrees with its range", big, 30000, partial("bytes 30000-59999/100000", "29999"),
       "refused: length (expected 70000)"},
      {"length of the missing part, range naming less", big, 30000, partial("bytes 30000-59999/100000", "70000"),
       "refused: length (expected 70000)"},
      {"slice running past the remote end", big, 90000, partial("bytes 90000-119999/*", "30000"),
       "refused: length (expected 10000)"},
      {"slice ending one byte past the remote end", big, 90000, partial("bytes 90000-100000/*", "10001"),
       "refused: length (expected 10000)"},

      // Every size an answer states is the probe's: a cache may answer the probe from a copy of
      // another size than the one it serves, whose slices then look like the file's rest.
      {"slices of a larger file", probed(500000), 0, partial("bytes 0-99999/600000", "100000"),
       "refused: size (probe 500000, answer 600000)"},
      {"slices of a larger file, continued", probed(500000), 400000, partial("bytes 400000-499999/600000", "100000"),
       "refused: size (probe 500000, answer 600000)"},
      {"slice of a smaller file", probed(500000), 0, partial("bytes 0-99999/400000", "100000"),
       "refused: size (probe 500000, answer 400000)"},
      {"whole answer of another size", ten, 0, whole("9"), "refused: size (probe 10, answer 9)"},
      {"whole answer of another size over a partial file", ten, 4, whole("5"), "refused: size (probe 10, answer 5)"},
      {"whole answer of a slice's length", big, 30000, whole("30000"), "refused: size (probe 100000, answer 30000)"},
      // A 416 states the size too: against a probe that claims more, it is a disagreement, never a
      // break that running again would mend.
      {"416 of a smaller file", probed(500000), 400000, unsatisfied("bytes */400000"),
       "refused: size (probe 500000, answer 400000)"},
      {"416 of an empty file", ten, 0, unsatisfied("bytes */0"), "refused: size (probe 10, answer 0)"},
      {"416 of the probe's size", probed(400000), 0, unsatisfied("bytes */400000"), "refused: status"},
      // Its error page's length states nothing of the file.
      {"416 whose page has a length that is no number", empty, 0,
       AnswerHead{.status = 416, .length_field = "x", .range_field = "bytes */0"}, "first 0, no body"},

      // After a probe without a length, the answer's own facts give the size.
      {"unsized probe, nothing on disk, partial from 0", unsized, 0, partial("bytes 0-9/10", "10"),
       "first 0, append, size 10"},
      {"unsized probe, partial file continued", unsized, 4, partial("bytes 4-9/10", "6"), "first 4, append, size 10"},
      {"unsized probe, partial answer without a length", unsized, 4, partial("bytes 4-9/10"),
       "first 4, append, size 10"},
      {"unsized probe, slice", unsized, 4, partial("bytes 4-5/10", "2"), "first 4, append, size 10"},
      {"unsized probe, partial answer of unstated size", unsized, 4, partial("bytes 4-9/*", "6"),
       "refused: size unknown"},
      {"unsized probe, partial answer running past its size", unsized, 4, partial("bytes 4-19/10", "16"),
       "refused: length (expected 6)"},
      {"unsized probe, partial answer from past its size", unsized, 12, partial("bytes 12-15/10", "4"),
       "refused: size (disk 12, answer 10)"},
      {"unsized probe, whole answer", unsized, 0, whole("10"), "first 0, size 10"},
      {"unsized probe, whole answer over a partial file", unsized, 4, whole("10"), "first 0, size 10"},
      {"unsized probe, empty whole answer", unsized, 0, whole("0"), "first 0, size 0"},
      {"unsized probe, whole answer shorter than the file on disk", unsized, 12, whole("10"),
       "first 0, start over, size 10"},
      // Of undeclared length, the bytes up to its clean end are the file.
      {"unsized probe, whole answer of undeclared length", unsized, 0, whole(),
       "first 0, size unknown, unfinished: take back"},
      {"unsized probe, whole answer of undeclared length over a partial file", unsized, 4, whole(),
       "first 0, repeat 4, size unknown, unfinished: take back"},
      // The skip test, with the size the answer gives: a 416's "*/N" equal to the bytes on disk
      // means they are the whole file.
      {"unsized probe, 416 of the local length", unsized, 10, unsatisfied("bytes */10"), "complete"},
      {"unsized probe, whole answer of the local length", unsized, 10, whole("10"), "complete"},
      {"unsized probe, 416 of an empty file, nothing on disk", unsized, 0, unsatisfied("bytes */0"),
       "first 0, no body, size 0"},
      {"unsized probe, 416 of an empty file over a partial file", unsized, 3, unsatisfied("bytes */0"),
       "first 0, no body, start over, size 0"},
      // Longer than the file, the bytes on disk are none of it: emptied for the next run to fetch.
      {"unsized probe, 416 of a file shorter than the one on disk", unsized, 12, unsatisfied("bytes */10"),
       "first 0, no body, start over, refetch, size 10"},
      {"unsized probe, 416 for a range the file holds", unsized, 4, unsatisfied("bytes */10"), "refused: status"},
      {"unsized probe, 416 without a size", unsized, 4, unsatisfied(std::nullopt), "refused: status"},
      {"unsized probe, 416 of unstated size", unsized, 4, unsatisfied("bytes */*"), "refused: status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(c.remote, place(c.remote, Local{c.local}, c.head)), c.expected);
  }
}

// Validators as the hub sends them.
Revision sent(std::optional<std::uint64_t> size, std::optional<std::string> etag = std::nullopt,
              std::optional<std::string> modified = std::nullopt) {
  return revision_of(size, {std::move(etag), std::move(modified)});
}

const std::string monday = "Mon, 07 Dec 2026 10:00:00 GMT", tuesday = "Tue, 08 Dec 2026 10:00:00 GMT";
// Entity tags with obs-text (bytes 0x80-0xFF, which RFC 9110 allows): "Aété" and "Bété" in Latin-1.
const std::string obs_a = "\"A\xe9t\xe9\"", obs_b = "\"B\xe9t\xe9\"";

// A probe's or an answer's head that sends these validators.
template <class Head>
Head sending(Head head, std::optional<std::string> etag, std::optional<std::string> modified) {
  head.sent = {std::move(etag), std::move(modified)};
  return head;
}

Remote remote_of(std::optional<std::uint64_t> size, std::optional<std::string> etag,
                 std::optional<std::string> modified) {
  return Remote{sent(size, etag, modified), true, {etag, modified}};
}

// The record kept beside a partial file decides whether its bytes are continued or the file
// starts over from byte 0.
TEST(Place, AnotherRevisionStartsTheFileOver) {
  struct Case {
    std::string name;
    Record record;
    Remote remote;
    bool another;
  };
  const Case cases[] = {
      {"no record", Record{}, remote_of(10, "\"a\"", monday), false},
      {"same size, ETag and date", kept_record(sent(10, "\"a\"", monday)), remote_of(10, "\"a\"", monday), false},
      {"another size", kept_record(sent(12, "\"a\"", monday)), remote_of(10, "\"a\"", monday), true},
      {"another size, nothing else known", kept_record(sent(12)), remote_of(10, std::nullopt, std::nullopt), true},
      // Weights are republished at the same size.
      {"same size, another ETag", kept_record(sent(10, "\"a\"", monday)), remote_of(10, "\"b\"", monday), true},
      // The ETag decides where both have one: another date alone is no new revision.
      {"same ETag, another date", kept_record(sent(10, "\"a\"", monday)), remote_of(10, "\"a\"", tuesday), false},
      {"no ETags, another date", kept_record(sent(10, std::nullopt, monday)),
       remote_of(10, std::nullopt, tuesday), true},
      // An ETag on one side only leaves the dates out of it.
      {"ETag recorded only, another date", kept_record(sent(10, "\"a\"", monday)),
       remote_of(10, std::nullopt, tuesday), false},
      {"ETag sent only, another date", kept_record(sent(10, std::nullopt, monday)),
       remote_of(10, "\"a\"", tuesday), false},
      {"no ETags, a date on one side only", kept_record(sent(10, std::nullopt, monday)),
       remote_of(10, std::nullopt, std::nullopt), false},
      {"nothing but the same size", kept_record(sent(10)), remote_of(10, std::nullopt, std::nullopt), false},
      // Values too long to keep whole are compared by their digests.
      {"same long ETag", kept_record(sent(10, std::string(5000, 'e'))),
       remote_of(10, std::string(5000, 'e'), monday), false},
      {"long ETags differing in the last byte", kept_record(sent(10, std::string(5000, 'e'))),
       remote_of(10, std::string(4999, 'e') + "f", monday), true},
      // So are values that are not text: present, they are never taken for absent ones.
      {"same obs-text ETag", kept_record(sent(10, obs_a)), remote_of(10, obs_a, std::nullopt), false},
      {"obs-text ETags differing", kept_record(sent(10, obs_a)), remote_of(10, obs_b, std::nullopt), true},
      {"obs-text ETag recorded, plain one sent", kept_record(sent(10, obs_a)), remote_of(10, "\"A\"", monday), true},
      // A probe without a length tells nothing of the size: the validators decide.
      {"unsized probe, same ETag", kept_record(sent(10, "\"a\"")), remote_of(std::nullopt, "\"a\"", monday), false},
      {"unsized probe, another ETag", kept_record(sent(10, "\"a\"")), remote_of(std::nullopt, "\"b\"", monday), true},
      {"unsized probe, record without a size", kept_record(sent(std::nullopt, "\"a\"")),
       remote_of(std::nullopt, "\"a\"", monday), false},
      // A record that cannot be read leaves the revision of the bytes unknown.
      {"unreadable record", Record{Record::Kind::unreadable}, remote_of(10, "\"a\"", monday), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Local partial_file{4, c.record};
    EXPECT_EQ(range_from(c.remote, partial_file), c.another ? 0u : 4u);
    auto decided = place(c.remote, partial_file,
                         c.another ? partial("bytes 0-9/10", "10") : partial("bytes 4-9/10", "6"));
    ASSERT_TRUE(decided) << show(c.remote, decided);
    EXPECT_EQ(decided->start_over, c.another);
    EXPECT_EQ(decided->first, c.another ? 0u : 4u);
    // A whole-file answer of undeclared length then has nothing on disk to repeat.
    auto whole_answer = place(c.remote, partial_file, whole());
    ASSERT_TRUE(whole_answer);
    EXPECT_EQ(whole_answer->repeat, c.another ? 0u : 4u);
  }
}

// The ranged answer may be of another revision than the probe saw (published in between, or a
// cache answering the probe from an older copy), or than the bytes on disk were recorded as: its
// own validators, compared by the record's rule, keep it from being spliced onto those bytes, and
// name what a whole answer records.
TEST(Place, TheAnswerItselfNamesItsRevision) {
  const Remote tagged = remote_of(10, "\"a\"", monday);
  const Remote dated = remote_of(10, std::nullopt, monday);
  const Remote obs_tagged = remote_of(10, obs_a, std::nullopt);
  const Remote bare = remote_of(10, std::nullopt, std::nullopt);
  const Remote unsized_tagged = remote_of(std::nullopt, "\"a\"", std::nullopt);
  struct Case {
    std::string name;
    Remote remote;
    std::uint64_t local;          // a partial file, recorded as `record` or else as the probe's revision
    std::optional<Revision> record;
    AnswerHead head;
    std::string expected;
    Revision recorded{};
  };
  const Case cases[] = {
      {"partial answer of the probe's revision", tagged, 4, {}, sending(partial("bytes 4-9/10", "6"), "\"a\"", monday),
       "first 4, append", tagged.revision},
      {"partial answer without validators", tagged, 4, {}, partial("bytes 4-9/10", "6"), "first 4, append",
       tagged.revision},
      {"partial answer of another ETag", tagged, 4, {}, sending(partial("bytes 4-9/10", "6"), "\"b\"", monday),
       "refused: ETag (probe \"a\", answer \"b\")"},
      // Into a file that keeps nothing, a partial answer from byte 0 splices nothing: it is its own.
      {"partial answer from 0 of another ETag", tagged, 0, {},
       sending(partial("bytes 0-9/10", "10"), "\"b\"", std::nullopt), "first 0, append", sent(10, "\"b\"")},
      {"partial answer of another ETag over a longer file", tagged, 12, {},
       sending(partial("bytes 0-9/10", "10"), "\"b\"", monday), "first 0, append, start over",
       sent(10, "\"b\"", monday)},
      {"slice from 0 of another ETag", tagged, 0, {}, sending(partial("bytes 0-4/10", "5"), "\"b\"", std::nullopt),
       "first 0, append", sent(10, "\"b\"")},
      {"partial answer from 0 of the probe's ETag", tagged, 0, {},
       sending(partial("bytes 0-9/10", "10"), "\"a\"", tuesday), "first 0, append", sent(10, "\"a\"", tuesday)},
      // The rule of the record: the ETag decides where both have one, the date only where neither has.
      {"partial answer, same ETag, another date", tagged, 4, {},
       sending(partial("bytes 4-9/10", "6"), "\"a\"", tuesday), "first 4, append", tagged.revision},
      {"partial answer with a date only, probe with an ETag", tagged, 4, {},
       sending(partial("bytes 4-9/10", "6"), std::nullopt, tuesday), "first 4, append", tagged.revision},
      {"partial answer of another date, no ETags", dated, 4, {},
       sending(partial("bytes 4-9/10", "6"), std::nullopt, tuesday),
       "refused: Last-Modified (probe " + monday + ", answer " + tuesday + ")"},
      // Continued bytes keep every validator that names them: a date from the probe, an ETag from the
      // answer.
      {"partial answer with an ETag only, probe with a date", dated, 4, {},
       sending(partial("bytes 4-9/10", "6"), "\"b\"", std::nullopt), "first 4, append", sent(10, "\"b\"", monday)},
      // Validators that are not text are validators: compared as the bytes sent, kept as digests.
      {"partial answer of another obs-text ETag", obs_tagged, 4, {},
       sending(partial("bytes 4-9/10", "6"), obs_b, std::nullopt), "refused: ETag (probe " + obs_a + ", answer " + obs_b + ")"},
      {"partial answer of the probe's obs-text ETag", obs_tagged, 4, {},
       sending(partial("bytes 4-9/10", "6"), obs_a, std::nullopt), "first 4, append", obs_tagged.revision},
      {"whole answer of another obs-text ETag", obs_tagged, 4, {}, sending(whole("10"), obs_b, std::nullopt),
       "first 0, start over", sent(10, obs_b)},
      {"partial answer of an obs-text ETag, probe without one", bare, 4, sent(10, obs_a),
       sending(partial("bytes 4-9/10", "6"), obs_b, std::nullopt),
       "refused: ETag (record sha256 " + kept_value(obs_a).text.substr(0, 8) + ", answer " + obs_b + ")"},
      // The record of the bytes on disk speaks where the probe says nothing.
      {"partial answer of another ETag than the record, probe without one", bare, 4, sent(10, "\"a\""),
       sending(partial("bytes 4-9/10", "6"), "\"b\"", std::nullopt), "refused: ETag (record \"a\", answer \"b\")"},
      {"partial answer of the record's ETag, probe without one", bare, 4, sent(10, "\"a\""),
       sending(partial("bytes 4-9/10", "6"), "\"a\"", std::nullopt), "first 4, append", sent(10, "\"a\"")},
      // ... and it keeps naming them where the answers state none: dropped, they would let a later
      // revision of the same size be continued onto these bytes.
      {"partial answer without validators, probe without any, record with both", bare, 4, sent(10, "\"a\"", monday),
       partial("bytes 4-9/10", "6"), "first 4, append", sent(10, "\"a\"", monday)},
      {"partial answer without validators, probe with an ETag only, record with a date too", remote_of(10, "\"a\"", std::nullopt),
       4, sent(10, "\"a\"", monday), partial("bytes 4-9/10", "6"), "first 4, append", sent(10, "\"a\"", monday)},
      {"unsized probe without validators, partial answer without any, record with an ETag",
       remote_of(std::nullopt, std::nullopt, std::nullopt), 4, sent(10, "\"a\""), partial("bytes 4-9/10", "6"),
       "first 4, append, size 10", sent(10, "\"a\"")},
      // Only continued bytes are the record's: written from byte 0, they are the answer's alone.
      {"partial answer from 0 without validators, record with an ETag", bare, 12, sent(12, "\"a\""),
       partial("bytes 0-9/10", "10"), "first 0, append, start over", bare.revision},
      {"whole answer of another ETag than the record, probe without one", bare, 4, sent(10, "\"a\""),
       sending(whole("10"), "\"b\"", std::nullopt), "first 0, start over", sent(10, "\"b\"")},
      {"unsized probe, partial answer of another size than the record", unsized_tagged, 4, sent(12, "\"a\""),
       sending(partial("bytes 4-9/10", "6"), "\"a\"", std::nullopt), "refused: size (record 12, answer 10)"},
      {"unsized probe, partial answer of the record's size", unsized_tagged, 4, sent(10, "\"a\""),
       sending(partial("bytes 4-9/10", "6"), "\"a\"", std::nullopt), "first 4, append, size 10", sent(10, "\"a\"")},
      {"unsized probe, whole answer of another size than the record", unsized_tagged, 4, sent(12, "\"a\""),
       sending(whole("10"), "\"a\"", std::nullopt), "first 0, start over, size 10", sent(10, "\"a\"")},
      // A whole answer of unknown size is recorded without one until its end measures it.
      {"unsized probe, whole answer of undeclared length", unsized_tagged, 4, {},
       sending(whole(), "\"a\"", std::nullopt), "first 0, repeat 4, size unknown, unfinished: take back",
       sent(std::nullopt, "\"a\"")},
      // A whole answer is its own revision: of another one, the bytes on disk go before it lands.
      {"whole answer of another ETag", tagged, 4, {}, sending(whole("10"), "\"b\"", tuesday), "first 0, start over",
       sent(10, "\"b\"", tuesday)},
      {"whole answer of another ETag, undeclared length", tagged, 4, {}, sending(whole(), "\"b\"", tuesday),
       "first 0, start over, unfinished: take back", sent(10, "\"b\"", tuesday)},
      {"whole answer of another date, no ETags", dated, 4, {}, sending(whole("10"), std::nullopt, tuesday),
       "first 0, start over", sent(10, std::nullopt, tuesday)},
      {"whole answer of the probe's ETag", tagged, 4, {}, sending(whole("10"), "\"a\"", tuesday), "first 0",
       sent(10, "\"a\"", tuesday)},
      {"whole answer with a date only", tagged, 4, {}, sending(whole("10"), std::nullopt, tuesday), "first 0",
       sent(10, std::nullopt, tuesday)},
      {"whole answer without validators", tagged, 4, {}, whole("10"), "first 0", tagged.revision},
      {"error page of another ETag", tagged, 4, {}, sending(status_only(404), "\"b\"", std::nullopt),
       "refused: status"},
      // A 416's validators are its error page's.
      {"416 of an empty file, with an ETag of its own", remote_of(0, "\"a\"", std::nullopt), 0, {},
       sending(unsatisfied("bytes */0"), "\"page\"", std::nullopt), "first 0, no body", sent(0, "\"a\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Revision recorded = c.record ? *c.record : c.remote.revision;
    const Local local{c.local, c.local ? kept_record(recorded) : Record{}};
    const Decision decided = place(c.remote, local, c.head);
    EXPECT_EQ(show(c.remote, decided), c.expected);
    if (decided) {
      EXPECT_TRUE(decided->revision == c.recorded);
    }
  }
}

TEST(Place, LongerLocalFileIsAskedForFromByteZero) {
  EXPECT_EQ(range_from(ten, Local{0}), 0u);
  EXPECT_EQ(range_from(ten, Local{4}), 4u);
  EXPECT_EQ(range_from(ten, Local{12}), 0u);
  // Without a size nothing is known to be longer.
  EXPECT_EQ(range_from(unsized, Local{12}), 12u);
}

TEST(ReadProbe, OnlyASuccessWithAReadableLengthDescribesTheFile) {
  struct Case {
    ProbeHead head;
    std::optional<Remote> expected;  // none: refused
    Refusal refusal = Refusal::status;
  };
  const Case cases[] = {
      {{.status = 200, .length_field = "10", .ranges = true}, probed(10)},
      {{.status = 200, .length_field = "0"}, probed(0, false)},
      {{.status = 204, .length_field = "7", .ranges = true}, probed(7)},
      // The validators are kept as sent, to be recorded beside the bytes.
      {sending(ProbeHead{.status = 200, .length_field = "10"}, "W/\"x\"", monday),
       Remote{{10, KeptValue{"W/\"x\""}, KeptValue{monday}}, false, {"W/\"x\"", monday}}},
      {sending(ProbeHead{.status = 200, .length_field = "10"}, obs_a, std::nullopt),
       Remote{{10, kept_value(obs_a)}, false, {obs_a, std::nullopt}}},
      // No length: the size is not known yet, and the ranged answer tells it.
      {sending(ProbeHead{.status = 200, .ranges = true}, "\"x\"", std::nullopt),
       Remote{{std::nullopt, KeptValue{"\"x\""}}, true, {"\"x\"", std::nullopt}}},
      {{.status = 200, .length_field = "1e3"}, std::nullopt, Refusal::length_field},
      {{.status = 200, .length_field = ""}, std::nullopt, Refusal::length_field},
      {{.status = 404, .length_field = "10", .ranges = true}, std::nullopt},
      {{.status = 500, .length_field = "10"}, std::nullopt},
      {{.status = 302, .length_field = "10"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head.status) + " " + c.head.length_field.value_or("no length"));
    auto got = read_probe(c.head);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_TRUE(*got == *c.expected);
    else EXPECT_EQ(got.error().refusal, c.refusal);
  }
}

}  // namespace
}  // namespace quillmoor::download
