#pragma once
// What the hub answers to one request, decided without any I/O on the connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace quillmoor::testhub {

// The parts of a received request the hub looks at.
struct Request {
  std::string method;
  std::string target;  // origin-form, query included
  std::string host;    // Host header
  std::string range;   // Range header, empty when absent
};

// One answer: head fields in order, then a body from memory or from a file.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::filesystem::path file;  // non-empty: the body is [offset, offset + length) of this file
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool send_body = true;       // false for HEAD
  bool stall = false;          // send nothing, keep the connection until the peer leaves
  bool close = false;          // close the connection after this answer
  bool endless_listing = false;  // after `body`, filler listing entries until the peer leaves
  bool endless = false;        // after the body, its bytes again and again, never ending
  bool chunked = false;        // the body in chunked framing
  std::optional<std::uint64_t> cut;
  std::uint64_t rate = 0;
};

// The hub's state shared by all its connections (one thread, so no locking).
struct Hub {
  std::filesystem::path root;
  std::string scheme;  // "http" or "https"
  Faults faults;
};

// Answers `request`, applying and counting down the faults that concern it.
Reply answer(Hub& hub, const Request& request);

}  // namespace quillmoor::testhub
