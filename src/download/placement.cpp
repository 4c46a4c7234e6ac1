#include "download/placement.h"

namespace quillmoor::download {
namespace {

// The answer's own validators, with the size it is checked against; none sent, none differ.
Validators sent_revision(const Remote& remote, const AnswerHead& head) {
  return validators_of(remote.revision.size, head.sent.etag, head.sent.last_modified);
}

}  // namespace

boost::system::result<Remote, Refusal> read_probe(const ProbeHead& head) {
  // An error answer's headers describe the error page, not the file.
  if (head.status < 200 || head.status > 299) return Refusal::status;
  // Without the size nothing can be skipped, continued or checked.
  if (!head.length) return Refusal::size;
  return Remote{validators_of(*head.length, head.sent.etag, head.sent.last_modified), head.ranges};
}

bool starts_over(const Remote& remote, const Local& local) {
  if (local.length > remote.revision.size) return true;
  switch (local.record.kind) {
    case Record::Kind::none: return false;  // nothing to tell: the bytes are taken as they are
    case Record::Kind::unreadable: return true;
    case Record::Kind::kept: return another_revision(local.record.validators, remote.revision);
  }
  return true;
}

std::uint64_t range_from(const Remote& remote, const Local& local) {
  return starts_over(remote, local) ? 0 : local.length;
}

Validators answer_revision(const Remote& remote, const Local& local, const AnswerHead& head) {
  const bool from_nothing = head.status == 200 || (head.status == 206 && range_from(remote, local) == 0);
  if (!from_nothing || (!head.sent.etag && !head.sent.last_modified)) return remote.revision;
  return sent_revision(remote, head);
}

boost::system::result<Placement, Refusal> place(const Remote& remote, const Local& local, const AnswerHead& head) {
  // The hub may publish a revision between the probe and this request, and a cache in front of it
  // may answer the probe from an older copy: the answer's own validators say which one it is.
  const bool another = another_revision(remote.revision, sent_revision(remote, head));
  Placement placement;
  // A whole-file answer of another revision is its own: bytes on disk belong to the probe's, and
  // a break would otherwise leave the new head over the old tail.
  placement.start_over = starts_over(remote, local) || (head.status == 200 && another);
  // The bytes on disk that the body continues: none when the file starts over.
  const std::uint64_t kept = placement.start_over ? 0 : local.length;

  // The answer itself decides, whatever the probe declared: a partial answer continues the file at
  // its own first byte, a whole-file answer overwrites it from byte 0, an error page never lands.
  switch (head.status) {
    case 206:
      // Nothing of another revision is spliced onto the bytes on disk; the next run decides afresh.
      // Into a file that keeps nothing, a partial answer from byte 0 is its own revision, as a
      // whole answer is: the machines of some hubs disagree on the ETags of one file, and
      // refusing it there would fail the file on every run.
      if (another && kept != 0) return Refusal::revision;
      if (head.range_first != kept) return Refusal::range;
      placement.first = kept;
      placement.append = remote.ranges;
      break;
    case 200:
      break;
    case 416:
      // Servers refuse every range of an empty file: a 416 for byte 0 of an empty remote file is
      // its (empty) whole.
      if (remote.revision.size != 0 || kept != 0) return Refusal::status;
      placement.body = false;
      break;
    default:
      return Refusal::status;
  }
  if (!placement.body) return placement;

  if (head.length_declared) {
    if (!head.length) return Refusal::length;
    if (head.status == 206 && head.range_last) {
      // Some servers cap each answer and send a slice of what was asked for. A slice is the file's
      // next bytes when its length is the span its own range names and it stays within the file;
      // an answer contradicting itself is no such thing.
      const std::uint64_t last = *head.range_last;
      if (last >= remote.revision.size || *head.length != last - placement.first + 1) return Refusal::length;
      return placement;
    }
    // Any other length means another file, or an error page sent with a success status.
    if (*head.length != remote.revision.size - placement.first) return Refusal::length;
    return placement;
  }

  // A whole-file answer of undeclared length (closed or chunked) shows only at its end whether it
  // is the file: an error page sent with a success status looks just like it, and would otherwise
  // become the head of a file that later runs complete and then skip as whole. So it is compared
  // with the bytes kept on disk, and what it added is taken back unless it ends at the remote size.
  // A partial answer from the requested byte is the file's rest: what it brings stays.
  if (head.status == 200) {
    placement.repeat = kept;
    placement.unfinished = Unfinished::take_back;
  }
  return placement;
}

}  // namespace quillmoor::download
