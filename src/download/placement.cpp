#include "download/placement.h"

namespace quillmoor::download {

boost::system::result<Remote, Refusal> read_probe(const ProbeHead& head) {
  // An error answer's headers describe the error page, not the file.
  if (head.status < 200 || head.status > 299) return Refusal::status;
  // Without the size nothing can be skipped, continued or checked.
  if (!head.length) return Refusal::size;
  return Remote{*head.length, head.ranges, head.etag, head.last_modified};
}

Validators validators_of(const Remote& remote) { return {remote.size, remote.etag, remote.last_modified}; }

bool another_revision(const Validators& record, const Remote& remote) {
  // Weights are often republished at the same size, so the size alone proves nothing. An ETag
  // decides when both sides have one; Last-Modified only without any, since the machines of one
  // server farm disagree on it more often.
  if (record.size != remote.size) return true;
  if (record.etag && remote.etag) return *record.etag != *remote.etag;
  if (!record.etag && !remote.etag && record.last_modified && remote.last_modified)
    return *record.last_modified != *remote.last_modified;
  return false;
}

bool starts_over(const Remote& remote, const Local& local) {
  return local.length > remote.size || (local.record && another_revision(*local.record, remote));
}

std::uint64_t range_from(const Remote& remote, const Local& local) {
  return starts_over(remote, local) ? 0 : local.length;
}

boost::system::result<Placement, Refusal> place(const Remote& remote, const Local& local, const AnswerHead& head) {
  Placement placement;
  placement.start_over = starts_over(remote, local);
  // The bytes on disk that the body continues: none when the file starts over.
  const std::uint64_t kept = placement.start_over ? 0 : local.length;

  // The answer itself decides, whatever the probe declared: a partial answer continues the file at
  // its own first byte, a whole-file answer overwrites it from byte 0, an error page never lands.
  switch (head.status) {
    case 206:
      if (head.range_first != kept) return Refusal::range;
      placement.first = kept;
      placement.append = remote.ranges;
      break;
    case 200:
      break;
    case 416:
      // Servers refuse every range of an empty file: a 416 for byte 0 of an empty remote file is
      // its (empty) whole.
      if (remote.size != 0 || kept != 0) return Refusal::status;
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
      if (last >= remote.size || *head.length != last - placement.first + 1) return Refusal::length;
      return placement;
    }
    // Any other length means another file, or an error page sent with a success status.
    if (*head.length != remote.size - placement.first) return Refusal::length;
    return placement;
  }

  // A whole-file answer of undeclared length (closed or chunked) shows only at its end whether it
  // is the file: an error page sent with a success status looks just like it, and would otherwise
  // become the head of a file that later runs complete and then skip as whole. So it must repeat
  // the bytes kept on disk, and what it added is taken back unless it ends at the remote size. A
  // partial answer from the requested byte is the file's rest: what it brings stays.
  if (head.status == 200) {
    placement.repeat = kept;
    placement.unfinished = Unfinished::take_back;
  }
  return placement;
}

}  // namespace quillmoor::download
