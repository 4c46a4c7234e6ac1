#pragma once
// Whether the bytes of an answer are the file's current revision, and where they go in the local
// file: decided from plain facts (every size, range and validator the two answers state, and the
// record of the bytes on disk), touching nothing, so that every rule can be read and tested in one
// place.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "download/revision_record.h"

namespace quillmoor::download {

// The head of the size probe's answer, as the transfer reads it.
struct ProbeHead {
  unsigned status = 0;
  std::optional<std::string> length_field{};  // Content-Length as sent; none when absent
  bool ranges = false;                        // byte ranges declared
  ValidatorFields sent{};
};

// What the size probe told about the remote file.
struct Remote {
  Revision revision;      // the revision the probe saw; without a size when it stated none
  bool ranges = false;    // byte ranges declared
  ValidatorFields sent{};  // its validators as sent, for telling which one disagreed
  friend bool operator==(const Remote&, const Remote&) = default;
};

// The local file as the decision finds it.
struct Local {
  std::uint64_t length = 0;
  Record record{};  // the revision its bytes came from
  friend bool operator==(const Local&, const Local&) = default;
};

// The head of the ranged answer, as the transfer reads it.
struct AnswerHead {
  unsigned status = 0;
  std::optional<std::string> length_field{};  // Content-Length as sent; none when absent
  std::optional<std::string> range_field{};   // Content-Range as sent; none when absent
  ValidatorFields sent{};
};

// Why an answer cannot stand for the file (every one is a network failure to the user).
enum class Refusal {
  status,        // not a success, or a success without the file
  length_field,  // a Content-Length that is no number
  size,          // it states another size of the file than `against` does
  size_unknown,  // a partial answer of no stated size after a probe that stated none either
  range,         // a partial answer from another byte than the one asked for
  length,        // a partial answer whose length is neither the missing part nor the span its range names
  revision,      // its validators name another revision than `against` does
};

// What an answer is checked against.
enum class Witness {
  probe,   // the size probe's answer
  record,  // the record of the bytes on disk
  disk,    // the bytes on disk themselves: their length
};

// An answer refused, with the facts its cause line tells.
struct Refused {
  Refusal refusal = Refusal::status;
  // The answer's fields the cause line shows, as sent.
  std::optional<std::string> length_field{};
  std::optional<std::string> range_field{};
  // Refusal::size and Refusal::revision: what said otherwise, and what.
  Witness against = Witness::probe;
  RevisionFact fact = RevisionFact::size;
  std::uint64_t stated_size = 0;    // Refusal::size: the size `against` gives
  std::uint64_t answered_size = 0;  // Refusal::size: the answer's
  // Refusal::revision: the value `against` gives (the probe's as sent, the record's as kept; a
  // record's digest stands for a value too long or not text), and the answer's as sent.
  std::optional<KeptValue> stated_value{};
  std::optional<std::string> answered_value{};
  std::uint64_t expected = 0;    // Refusal::length: the body length that fits the file
  std::uint64_t asked_from = 0;  // Refusal::range: the first byte asked for
};

// A refusal of the size probe's answer, or of the ranged one.
template <class T>
using Decided = boost::system::result<T, Refused>;

// What becomes of the file when the body breaks off before the file's size or cannot be written.
enum class Unfinished {
  keep,       // the bytes written stay, the next run continues from the local length
  take_back,  // cut back to the bytes kept before the answer: the body had nothing to vouch for it
};

struct Placement {
  // The bytes on disk are the whole file, by the size only the answer stated: nothing is opened,
  // read or written.
  bool complete = false;
  // The file's size: the probe's, else the answer's. None only for a whole answer of undeclared
  // length after a probe without one: its clean end measures it.
  std::optional<std::uint64_t> size{};
  std::uint64_t first = 0;   // file position of the body's first byte
  bool append = false;       // opened for appending behind the bytes on disk
  // Leading body bytes compared with those on disk rather than written over them. Where they
  // differ, the file starts over from this answer: emptied, the answer written from byte 0.
  std::uint64_t repeat = 0;
  bool body = true;          // false: the answer carries no body to read
  bool start_over = false;   // the bytes on disk are no part of this revision: emptied before the body
  // The bytes on disk are longer than the file and the answer carries none of it: they are emptied,
  // and the next run asks for the file from byte 0. The file fails this run.
  bool refetch = false;
  Unfinished unfinished = Unfinished::keep;
  // A partial answer's last byte, as its Content-Range names it: a body that ends there is a slice.
  std::optional<std::uint64_t> last{};
  // The revision the body's bytes belong to, recorded before the first of them. An answer written
  // from byte 0 (a whole-file answer, or a partial one into a file that keeps nothing) is its own,
  // named by its validators when it sends any; one that continues the bytes on disk is theirs: the
  // probe's, with every validator the answer or the record of those bytes adds.
  Revision revision{};
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The body bytes that complete the file from the placed first byte; none while the size is unknown.
std::optional<std::uint64_t> expected_body(const Placement& placement);

// The size probe's answer read as the remote file's facts.
Decided<Remote> read_probe(const ProbeHead& head);

// Whether the local bytes cannot be continued and the file is fetched again from byte 0: it is
// longer than the remote file, or its record names another revision or cannot be read.
bool starts_over(const Remote& remote, const Local& local);

// The first byte to ask for: the local length, or 0 when the file starts over.
std::uint64_t range_from(const Remote& remote, const Local& local);

// What the answer to a request from range_from() makes of the file: where its body goes, that the
// file is complete, or why it must not reach the file. Nothing is written unless every size, range
// and validator it states agrees with the probe and with the record of the bytes it joins.
Decided<Placement> place(const Remote& remote, const Local& local, const AnswerHead& head);

}  // namespace quillmoor::download
