#pragma once
// Command line of the test hub and the faults it can be told to inject.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::testhub {

// Misbehaviours switched on by flags or by GET /__control; all off by default.
struct Faults {
  std::optional<std::uint64_t> cut;     // close the connection after this many body bytes
  bool no_accept_ranges = false;        // leave out Accept-Ranges
  bool ignore_range = false;            // answer a ranged GET with 200 and the whole body
  int get_status = 0;                   // answer GET with this status and an HTML body
  int head_status = 0;                  // answer HEAD with this status
  std::optional<std::string> retry_after;  // Retry-After value of those status answers
  int redirects = 0;                    // hops of redirects before the real answer
  int redirect_status = 302;            // status used for each hop
  int redirect_port = 0;                // first hop goes to this port (a second hub)
  std::string redirect_scheme;          // scheme of that hop; empty: this hub's own
  std::optional<std::string> charset;   // listing charset; "" leaves the parameter out
  std::string bom;                      // utf-8, utf-16le or utf-16be: mark before listings
  std::string encoding;                 // listing body re-encoded with this ICU converter
  std::uint64_t rate = 0;               // body bytes per second; 0: unlimited
  int extra_headers = 0;                // filler header fields added to every answer
  bool head_no_length = false;          // HEAD answers without Content-Length
  bool stall = false;                   // read the request, then answer nothing
  bool endless_listing = false;         // listings as a body that never ends
  bool no_etag = false;                 // file answers without ETag
  bool no_last_modified = false;        // file answers without Last-Modified
  std::optional<std::string> head_etag; // HEAD file answers carry this ETag instead of the file's
  std::optional<std::string> etag;      // file answers carry this ETag instead of the file's
  std::optional<std::uint64_t> head_length;  // HEAD file answers state this Content-Length
  std::optional<std::uint64_t> slice;   // 206 answers send at most this many bytes of the range
  std::string no_length;                // "close" or "chunked": file GETs without Content-Length
  std::string endless;                  // "close" or "chunked": file GET bodies that never end
  std::string only;                     // limit faults to this (decoded) path
  std::optional<long> count;            // limit faults to this many requests
};

enum class Mode { hub, proxy, make_sample, export_tree, help };

struct Options {
  Mode mode = Mode::hub;
  std::string root;                     // served tree ROOT/ORG/NAME/...
  std::string bind = "127.0.0.1";
  unsigned short port = 0;
  std::string cert, key;                // both set: serve HTTPS
  std::string log;                      // request log file
  std::string out;                      // --make-sample / --export target
  std::string proxy_auth;               // USER:PASS
  std::string proxy_reply;              // fixed status line
  Faults faults;
};

// Parses argv; on failure gives nullopt and puts a message in `error`.
std::optional<Options> parse_options(int argc, char** argv, std::string& error);

// Applies one fault setting (name without dashes, value possibly empty) to `faults`.
bool apply_fault(Faults& faults, std::string_view name, std::string_view value, std::string& error);

// Applies a /__control query ("cut=100&only=/a/b/c"); "reset" clears everything first.
bool apply_control_query(Faults& faults, std::string_view query, std::string& error);

// Decodes %XX escapes; malformed escapes stay as they are.
std::string percent_decode(std::string_view text);

// Usage text.
std::string usage();

}  // namespace quillmoor::testhub
