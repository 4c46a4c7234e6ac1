#include "download/placement.h"

#include "http/field_values.h"

namespace quillmoor::download {
namespace {

// The numbers the ranged answer's fields state.
struct Stated {
  std::optional<std::uint64_t> length{};    // Content-Length, when it is a number
  std::optional<std::uint64_t> first{};     // the first byte its Content-Range names
  std::optional<std::uint64_t> last{};      // the last one, when the Content-Range is well formed
  std::optional<std::uint64_t> complete{};  // the complete length it names, unless "*"
};

Stated read_fields(const AnswerHead& head) {
  Stated stated;
  if (head.length_field) stated.length = http::content_length(*head.length_field);
  if (head.range_field) {
    stated.first = http::range_first(*head.range_field);
    stated.last = http::range_last(*head.range_field);
    stated.complete = http::complete_length(*head.range_field);
  }
  return stated;
}

// The size of the whole file the answer states: a partial answer's complete length, the "*/N" of
// a 416, a whole answer's Content-Length.
std::optional<std::uint64_t> stated_size(const AnswerHead& head, const Stated& stated) {
  if (head.status == 200) return stated.length;
  return stated.complete;
}

Refused refused_as(Refusal refusal, const AnswerHead& head) {
  return Refused{.refusal = refusal, .length_field = head.length_field, .range_field = head.range_field};
}

Refused sizes_differ(const AnswerHead& head, Witness against, std::uint64_t stated, std::uint64_t answered) {
  Refused refused = refused_as(Refusal::size, head);
  refused.against = against;
  refused.stated_size = stated;
  refused.answered_size = answered;
  return refused;
}

// The probe's revision with its validators as it sent them, to be shown rather than compared.
Revision as_sent(const Remote& remote) {
  auto sent = [](const std::optional<std::string>& value) -> std::optional<KeptValue> {
    if (!value) return std::nullopt;
    return KeptValue{*value};
  };
  return {remote.revision.size, sent(remote.sent.etag), sent(remote.sent.last_modified)};
}

// What tells the answer's revision from the one `against` gives (as the cause line shows it: the
// probe's as sent, when `probe` is given), as the refusal that says so; none when nothing does.
std::optional<Refused> disagreement(const AnswerHead& head, Witness against, const Revision& theirs,
                                    const Remote* probe, const Revision& answer) {
  const auto fact = what_differs(theirs, answer);
  if (!fact) return std::nullopt;
  if (*fact == RevisionFact::size) return sizes_differ(head, against, *theirs.size, *answer.size);
  Refused refused = refused_as(Refusal::revision, head);
  refused.against = against;
  refused.fact = *fact;
  const bool etag = *fact == RevisionFact::etag;
  const Revision shown = probe ? as_sent(*probe) : theirs;
  refused.stated_value = etag ? shown.etag : shown.last_modified;
  refused.answered_value = etag ? head.sent.etag : head.sent.last_modified;
  return refused;
}

bool sends_validators(const AnswerHead& head) { return head.sent.etag || head.sent.last_modified; }

// `revision` with each validator it lacks taken from `other`.
void fill_in(Revision& revision, const Revision& other) {
  if (!revision.etag) revision.etag = other.etag;
  if (!revision.last_modified) revision.last_modified = other.last_modified;
}

// The facts every answer is placed by, once its statements of the size agree with the probe's.
struct Facts {
  const Remote& remote;
  const Local& local;
  const AnswerHead& head;
  const Stated& stated;
  Remote settled;            // the probe's revision and ranges, with the size the answer gave where it gave none
  Revision answer;           // the answer's revision: the settled size and its own validators
  std::uint64_t asked;       // the first byte asked for
  // What tells the answer's revision from the probe's, and from the record of the bytes on disk.
  std::optional<Refused> against_probe;
  std::optional<Refused> against_record;
};

// A 416: the size it states is all it tells.
Decided<Placement> place_unsatisfied(const Facts& f, Placement placement) {
  placement.body = false;
  // One that states no size, or refuses a range the file holds, contradicts the probe.
  if (!placement.size || f.asked < *placement.size) return refused_as(Refusal::status, f.head);
  // Servers refuse every range of an empty file: a 416 for byte 0 of an empty remote file is its
  // (empty) whole, and whatever lies on disk goes.
  if (*placement.size == 0) {
    placement.start_over = f.local.length > 0;
    placement.revision = f.settled.revision;
    return placement;
  }
  // Asked past the end after a probe that stated no size: the bytes on disk are longer than the
  // file, so they are no revision of it (a probe that stated the size would have started the file
  // over). With no body to start over from, they go, and the next run asks for the file from byte 0.
  placement.start_over = true;
  placement.refetch = true;
  placement.revision = f.settled.revision;
  return placement;
}

// A 200: the whole file, from byte 0.
Decided<Placement> place_whole(const Facts& f, Placement placement) {
  // A whole answer of another revision is its own: the bytes on disk belong to the probe's, or to
  // their record's, and a break would otherwise leave the new head over the old tail.
  const bool recorded_other = f.local.length > 0 && f.local.record.kind == Record::Kind::kept && f.against_record;
  placement.start_over = starts_over(f.settled, f.local) || f.against_probe || recorded_other;
  placement.revision = sends_validators(f.head) ? f.answer : f.settled.revision;
  if (f.head.length_field) return placement;
  // Of undeclared length (closed or chunked) it shows only at its end whether it is the file: an
  // error page sent with a success status looks just like it, and would otherwise become the head
  // of a file that later runs complete and then skip as whole. So it is compared with the bytes
  // kept on disk, and what it added is taken back unless it ends at the file's size.
  placement.repeat = placement.start_over ? 0 : f.local.length;
  placement.unfinished = Unfinished::take_back;
  return placement;
}

// A 206: the file's bytes from the first one asked for.
Decided<Placement> place_partial(const Facts& f, Placement placement) {
  // Into a file that keeps nothing, a partial answer from byte 0 is its own revision, as a whole
  // answer is: the machines of some hubs disagree on the ETags of one file, and refusing it there
  // would fail the file on every run. One that joins the bytes on disk must be theirs.
  const bool joins = f.asked != 0;
  if (joins) {
    if (placement.size && f.asked > *placement.size)
      return sizes_differ(f.head, Witness::disk, f.local.length, *placement.size);
    if (f.against_probe) return *f.against_probe;
    if (f.local.record.kind == Record::Kind::kept && f.against_record) return *f.against_record;
  }
  if (f.stated.first != f.asked) {
    Refused refused = refused_as(Refusal::range, f.head);
    refused.asked_from = f.asked;
    return refused;
  }
  if (!placement.size) return refused_as(Refusal::size_unknown, f.head);
  const std::uint64_t size = *placement.size;
  placement.first = f.asked;
  placement.append = f.remote.ranges;
  placement.start_over = f.local.length > 0 && !joins;
  placement.last = f.stated.last;
  placement.revision = joins || !sends_validators(f.head) ? f.settled.revision : f.answer;
  if (joins) {
    // Bytes that continue those on disk keep every validator that names them, whichever answer or
    // the record states it: the decision found none disagreeing. One dropped because the probe
    // did not repeat it would let a later revision of the same size be continued onto them.
    fill_in(placement.revision, f.answer);
    if (f.local.record.kind == Record::Kind::kept) fill_in(placement.revision, f.local.record.revision);
  }
  if (!f.head.length_field) return placement;  // the file's rest, however it is framed

  auto wrong_length = [&] {
    Refused refused = refused_as(Refusal::length, f.head);
    refused.expected = *expected_body(placement);
    return refused;
  };
  const std::uint64_t length = *f.stated.length;
  if (f.stated.last) {
    // Some servers cap each answer and send a slice of what was asked for. A slice is the file's
    // next bytes when its length is the span its own range names and it stays within the file;
    // an answer contradicting itself is no such thing.
    const std::uint64_t last = *f.stated.last;
    if (last >= size || length != last - placement.first + 1) return wrong_length();
    return placement;
  }
  if (length != *expected_body(placement)) return wrong_length();
  return placement;
}

}  // namespace

std::optional<std::uint64_t> expected_body(const Placement& placement) {
  if (!placement.size) return std::nullopt;
  return *placement.size - placement.first;
}

Decided<Remote> read_probe(const ProbeHead& head) {
  Refused refused{.length_field = head.length_field};
  // An error answer's headers describe the error page, not the file.
  if (head.status < 200 || head.status > 299) return refused;
  // Without a length the size is not known yet: the ranged answer states it. One that is no
  // number says nothing the file can be checked by.
  std::optional<std::uint64_t> size;
  if (head.length_field && !(size = http::content_length(*head.length_field))) {
    refused.refusal = Refusal::length_field;
    return refused;
  }
  return Remote{revision_of(size, head.sent), head.ranges, head.sent};
}

bool starts_over(const Remote& remote, const Local& local) {
  if (remote.revision.size && local.length > *remote.revision.size) return true;
  switch (local.record.kind) {
    case Record::Kind::none: return false;  // nothing to tell: the bytes are taken as they are
    case Record::Kind::unreadable: return true;
    case Record::Kind::kept: return another_revision(local.record.revision, remote.revision);
  }
  return true;
}

std::uint64_t range_from(const Remote& remote, const Local& local) {
  return starts_over(remote, local) ? 0 : local.length;
}

Decided<Placement> place(const Remote& remote, const Local& local, const AnswerHead& head) {
  // The answer itself decides, whatever the probe declared: a partial answer continues the file at
  // its own first byte, a whole-file answer overwrites it from byte 0, an error page never lands.
  if (head.status != 200 && head.status != 206 && head.status != 416) return refused_as(Refusal::status, head);
  const Stated stated = read_fields(head);
  // A 416's length is its error page's.
  if (head.status != 416 && head.length_field && !stated.length) return refused_as(Refusal::length_field, head);

  // A cache in front of the hub may answer the probe from a copy of another size than the file it
  // serves: every size an answer states is the probe's, or nothing of it is written.
  const std::optional<std::uint64_t> answer_size = stated_size(head, stated);
  const std::optional<std::uint64_t>& probe_size = remote.revision.size;
  if (answer_size && probe_size && *answer_size != *probe_size)
    return sizes_differ(head, Witness::probe, *probe_size, *answer_size);

  Placement placement;
  placement.size = probe_size ? probe_size : answer_size;
  // The skip test, with the size an answer gave after a probe that gave none.
  if (placement.size && local.length == *placement.size && local.length != 0) {
    placement.complete = true;
    placement.body = false;
    return placement;
  }

  // The hub may publish a revision between the probe and this request, and a cache in front of it
  // may answer the probe from an older copy: the answer's own validators say which one it is, and
  // the record says which one the bytes on disk are.
  Facts facts{remote,
              local,
              head,
              stated,
              Remote{.revision = remote.revision, .ranges = remote.ranges},  // placing needs no field as sent
              revision_of(placement.size, head.sent),
              range_from(remote, local),
              std::nullopt,
              std::nullopt};
  facts.settled.revision.size = placement.size;
  facts.against_probe = disagreement(head, Witness::probe, remote.revision, &remote, facts.answer);
  facts.against_record = disagreement(head, Witness::record, local.record.revision, nullptr, facts.answer);
  switch (head.status) {
    case 416: return place_unsatisfied(facts, placement);
    case 200: return place_whole(facts, placement);
    default: return place_partial(facts, placement);
  }
}

}  // namespace quillmoor::download
