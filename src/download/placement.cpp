#include "download/placement.h"

namespace quillmoor::download {

boost::system::result<Remote, Refusal> read_probe(unsigned status, std::optional<std::uint64_t> length,
                                                  bool ranges) {
  // An error answer's headers describe the error page, not the file.
  if (status < 200 || status > 299) return Refusal::status;
  // Without the size nothing can be skipped, continued or checked.
  if (!length) return Refusal::size;
  return Remote{*length, ranges};
}

std::uint64_t range_from(const Remote& remote, std::uint64_t local_length) {
  return local_length > remote.size ? 0 : local_length;
}

boost::system::result<Placement, Refusal> place(const Remote& remote, std::uint64_t local_length,
                                                const AnswerHead& head) {
  const std::uint64_t offset = range_from(remote, local_length);
  // Whether the request continues the bytes on disk, rather than fetching a longer file again.
  const bool continues = offset == local_length;

  // The answer itself decides, whatever the probe declared: a partial answer continues the file at
  // its own first byte, a whole-file answer overwrites it from byte 0, an error page never lands.
  Placement placement;
  switch (head.status) {
    case 206:
      if (head.range_first != offset) return Refusal::range;
      placement.first = offset;
      placement.append = remote.ranges && continues;
      break;
    case 200:
      break;
    case 416:
      // Servers refuse every range of an empty file: a 416 for byte 0 of an empty remote file is
      // its (empty) whole.
      if (remote.size != 0 || offset != 0) return Refusal::status;
      placement.body = false;
      break;
    default:
      return Refusal::status;
  }
  // Written from byte 0, a complete body is the whole file: whatever stood behind it is stale.
  placement.cut_when_complete = placement.first == 0;
  if (!placement.body) return placement;

  if (head.length_declared) {
    if (!head.length) return Refusal::length;
    if (head.status == 206 && head.range_last) {
      // Some servers cap each answer and send a slice of what was asked for. A slice is the file's
      // next bytes when its length is the span its own range names and it stays within the file;
      // an answer contradicting itself is no such thing.
      const std::uint64_t last = *head.range_last;
      if (last >= remote.size || *head.length != last - placement.first + 1) return Refusal::length;
      // A slice of a longer file fetched again: the old tail is cut off where the slice ends, or
      // the next run would find the file longer again and ask for the same first slice forever.
      if (last + 1 < remote.size && !continues) placement.unfinished = Unfinished::cut_at_body;
      return placement;
    }
    // Any other length means another file, or an error page sent with a success status.
    if (*head.length != remote.size - placement.first) return Refusal::length;
    return placement;
  }

  // A whole-file answer of undeclared length (closed or chunked) shows only at its end whether it
  // is the file: an error page sent with a success status looks just like it, and would otherwise
  // become the head of a file that later runs complete and then skip as whole. So it must repeat
  // the bytes on disk, and what it added is taken back unless it ends at the remote size. A partial
  // answer from the requested byte is the file's rest: what it brings stays. A longer local file
  // fetched again whole is another version: none of it is worth guarding.
  if (head.status == 200 && continues) {
    placement.repeat = offset;
    placement.unfinished = Unfinished::take_back;
  }
  return placement;
}

}  // namespace quillmoor::download
