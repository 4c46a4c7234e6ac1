/*
 * Decides what the hub answers to one request, as a Reply that describes status, headers, body or
 * file span, and framing; nothing is sent here. answer() first handles the control path, which
 * edits hub.faults, and redirect hops, and otherwise sorts the request into listing, page or file.
 * It then passes serve() a copy of the live faults, or an empty set when none apply, and serve()
 * picks the branch that builds the Reply. Because the faults travel as an argument, a redirect
 * target can be served with none.
 */
#include "routes.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include <unicode/ucnv.h>

#include "tree.h"

namespace quillmoor::testhub {
namespace fs = std::filesystem;
namespace {

enum class Kind { listing, page, file };

bool has_query_item(std::string_view query, std::string_view wanted) {
  while (!query.empty()) {
    auto amp = query.find('&');
    if (query.substr(0, amp) == wanted) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

Reply text_reply(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}, {"Content-Length", std::to_string(body.size())}};
  r.body = std::move(body);
  return r;
}

Reply html_reply(int status, std::string_view text) {
  return text_reply(status, "text/html; charset=utf-8", html_page(text));
}

// Gives the host for a redirect to another port: "localhost:8080" becomes "localhost", and
// "[::1]:8080" becomes "[::1]", because the colons inside brackets do not separate a port.
std::string host_without_port(const std::string& host) {
  if (host.empty()) return "127.0.0.1";
  if (host.front() == '[') return host.substr(0, host.find(']') + 1);
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

Reply redirect_reply(int status, std::string location) {
  Reply r = html_reply(status, "moved to " + location);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// A redirect chain runs through /__redirect/K/TARGET; K = 0 serves TARGET itself, fault-free.
Reply first_hop(const Hub& hub, const Request& req, const Faults& f) {
  // Uses the raw target, query included, so the last hop can ask for just what the client wanted.
  // With redirects = 3 the Locations count 2, 1, 0: three redirects, then the answer.
  std::string next = "/__redirect/" + std::to_string(f.redirects - 1) + req.target;
  if (f.redirect_port == 0) return redirect_reply(f.redirect_status, next);
  std::string scheme = f.redirect_scheme.empty() ? hub.scheme : f.redirect_scheme;
  return redirect_reply(f.redirect_status,
                        scheme + "://" + host_without_port(req.host) + ":" + std::to_string(f.redirect_port) + next);
}

std::string encode_listing(const std::string& utf8, const std::string& encoding, std::string& error) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t need = ucnv_convert(encoding.c_str(), "UTF-8", nullptr, 0, utf8.data(),
                              static_cast<int32_t>(utf8.size()), &status);
  // With no output buffer the call only measures, so overflow is the expected status here and no
  // error; `need` then holds the byte count.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    error = u_errorName(status);
    return {};
  }
  std::string out(static_cast<std::size_t>(need), '\0');
  // ICU calls do nothing when they are handed a failure status, so the overflow must be cleared
  // first. The buffer has no room for a terminator, which ICU reports as a warning and U_FAILURE
  // lets pass.
  status = U_ZERO_ERROR;
  ucnv_convert(encoding.c_str(), "UTF-8", out.data(), need, utf8.data(), static_cast<int32_t>(utf8.size()),
               &status);
  if (U_FAILURE(status)) error = u_errorName(status);
  return out;
}

Reply listing_reply(const Hub& hub, std::string_view decoded, const Faults& f) {
  // /models/ORG/NAME/SUB... lists ROOT/ORG/NAME/SUB...
  auto dir = resolve_under(hub.root, decoded.substr(7), 2);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return html_reply(404, "no such directory");
  std::string body = listing_document(*dir, decoded, decoded.substr(7));
  if (!f.encoding.empty()) {
    std::string error;
    body = encode_listing(body, f.encoding, error);
    if (!error.empty()) return html_reply(500, "cannot encode listing as " + f.encoding + ": " + error);
  }
  // Inserted after the conversion, so the mark is not itself re-encoded; nothing requires it to
  // agree with the encoding.
  if (f.bom == "utf-8") body.insert(0, "\xEF\xBB\xBF");
  if (f.bom == "utf-16le") body.insert(0, "\xFF\xFE");
  if (f.bom == "utf-16be") body.insert(0, "\xFE\xFF");
  std::string type = "application/json";
  if (f.charset) {
    if (!f.charset->empty()) type += "; charset=" + *f.charset;
  } else {
    type += "; charset=" + (f.encoding.empty() ? std::string("utf-8") : f.encoding);
  }
  return text_reply(200, type, std::move(body));
}

// Both ends are inclusive, as in Content-Range, so the length is last - first + 1.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
};

// "bytes=N-", "bytes=N-M" or "bytes=-S" against `size`; nullopt for anything the hub ignores.
// `unsatisfiable` is set when the range starts at or past the end.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, std::uint64_t& n) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!number(b, suffix) || suffix == 0 || size == 0) return unsatisfiable = true, std::nullopt;
    // The last bytes of the file: with size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000"
    // gives the whole file.
    r.first = suffix >= size ? 0 : size - suffix;
    r.last = size - 1;
    return r;
  }
  if (!number(a, r.first)) return std::nullopt;
  r.last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    std::uint64_t last = 0;
    // A reversed range such as "5-3" is ignored, not unsatisfiable, so the raw numbers are
    // compared before the clamp below. An end past the file is clamped: size 1000 and "900-2000"
    // give 900 to 999.
    if (!number(b, last) || last < r.first) return std::nullopt;
    r.last = std::min(r.last, last);
  }
  // For an empty file this holds for any start, so the placeholder last = 0 above never leaves the
  // function.
  if (r.first >= size) return unsatisfiable = true, std::nullopt;
  return r;
}

// A strong ETag from the file's bytes: a new revision gets a new one even at the same size and
// within the same second.
std::string etag_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  char block[65536];
  // The final short block makes read fail, yet gcount still tells how many bytes arrived; without
  // the second test the tail of the file would be left out of the hash.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      hash ^= static_cast<unsigned char>(block[i]);
      hash *= 1099511628211ull;
    }
  }
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
  return text;
}

// The file's modification time as an HTTP date.
std::string last_modified_of(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  const auto system = std::chrono::file_clock::to_sys(written);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(system);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // HTTP dates use English names whatever the locale, so they are spelled out here; tm_wday counts
  // from Sunday and tm_mon from January, both from 0.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

Reply file_reply(const Hub& hub, const Request& req, std::string_view decoded, const Faults& f) {
  auto path = resolve_under(hub.root, decoded, 3);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return html_reply(404, "no such file");
  const std::uint64_t size = fs::file_size(*path, ec);
  Reply r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  if (!f.no_accept_ranges) r.headers.emplace_back("Accept-Ranges", "bytes");
  // A cache in front of a hub may answer HEAD from an older copy than GET.
  if (req.method == "HEAD" && f.head_etag) r.headers.emplace_back("ETag", *f.head_etag);
  else if (f.etag) r.headers.emplace_back("ETag", *f.etag);
  else if (!f.no_etag) r.headers.emplace_back("ETag", etag_of(*path));
  if (!f.no_last_modified) r.headers.emplace_back("Last-Modified", last_modified_of(*path));
  r.file = *path;
  r.length = size;
  // A Range on HEAD is not looked at, so its length is that of the whole file.
  if (req.method == "GET" && !req.range.empty() && !f.ignore_range) {
    bool unsatisfiable = false;
    auto range = parse_range(req.range, size, unsatisfiable);
    if (unsatisfiable) {
      Reply bad = html_reply(416, "range not satisfiable");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    if (range) {
      // A server that caps each answer sends the first bytes of the range, and says so.
      if (f.slice) range->last = std::min(range->last, range->first + *f.slice - 1);
      // Offset and length select the span of the file to send. With "bytes=100-999" and slice 50,
      // last becomes 149 and the length 50. The slice setting refuses 0, so the subtraction above
      // cannot put the end before the first byte.
      r.status = 206;
      r.offset = range->first;
      r.length = range->last - range->first + 1;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->last) + "/" + std::to_string(size));
    }
  }
  if (req.method == "GET" && (!f.endless.empty() || !f.no_length.empty())) {
    // No length: the body ends with its framing, which for an endless one never comes.
    r.endless = !f.endless.empty();
    // Endless wins when both are set. Chunked framing marks its own end, while the other kind
    // needs the connection to close.
    r.chunked = (r.endless ? f.endless : f.no_length) == "chunked";
    if (r.chunked) r.headers.emplace_back("Transfer-Encoding", "chunked");
    r.close = !r.chunked;
    return r;
  }
  // A cache may answer HEAD from a copy of another size than GET.
  const bool stale_length = req.method == "HEAD" && f.head_length;
  r.headers.emplace_back("Content-Length", std::to_string(stale_length ? *f.head_length : r.length));
  return r;
}

// Whether any switched-on fault changes the answer to this kind of request.
bool concerns(const Faults& f, Kind kind, const std::string& method) {
  // Each test must mirror the branches that read the field: a fault missing here is not applied on
  // its own, since answer() then passes an empty Faults. Settings such as retry_after or
  // redirect_port are absent because they only shape another fault.
  const bool get = method == "GET", head = method == "HEAD";
  if (f.stall || f.redirects > 0 || f.extra_headers > 0) return true;
  if (get && (f.get_status || f.cut || f.rate)) return true;
  if (head && (f.head_status || f.head_no_length)) return true;
  if (head && kind == Kind::file && (f.head_etag || f.head_length)) return true;
  if (kind == Kind::file && (f.no_accept_ranges || f.no_etag || f.no_last_modified || f.etag)) return true;
  if (kind == Kind::file && get && (f.ignore_range || !f.endless.empty() || f.slice || !f.no_length.empty()))
    return true;
  if (kind == Kind::listing && (f.charset || !f.bom.empty() || !f.encoding.empty())) return true;
  if (kind == Kind::listing && get && f.endless_listing) return true;
  return false;
}

// The order of the branches is the precedence of the faults: a stall beats the rest, redirects
// beat a status, and a status beats the normal answer. Methods other than GET and HEAD get 405
// even when redirects are on.
Reply serve(const Hub& hub, const Request& req, std::string_view decoded, Kind kind, const Faults& f) {
  Reply r;
  if (f.stall) {
    r.stall = true;
    return r;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    r = html_reply(405, "method not allowed");
    r.close = true;
  } else if (f.redirects > 0) {
    r = first_hop(hub, req, f);
  } else if ((req.method == "GET" && f.get_status) || (req.method == "HEAD" && f.head_status)) {
    int status = req.method == "GET" ? f.get_status : f.head_status;
    r = html_reply(status, "status " + std::to_string(status));
    if (f.retry_after) r.headers.emplace_back("Retry-After", *f.retry_after);
  } else if (kind == Kind::listing && req.method == "GET" && f.endless_listing) {
    // A listing that opens its files array and never closes it: no length, ended by no close.
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = R"({"files":[)";
    r.endless_listing = true;
    r.close = true;
  } else if (kind == Kind::listing) {
    r = listing_reply(hub, decoded, f);
  } else if (kind == Kind::page) {
    auto dir = resolve_under(hub.root, decoded.substr(7), 2);
    std::error_code ec;
    r = dir && fs::is_directory(*dir, ec) ? html_reply(200, "model page " + std::string(decoded))
                                          : html_reply(404, "no such model page");
  } else {
    r = file_reply(hub, req, decoded, f);
  }
  for (int i = 0; i < f.extra_headers; ++i)
    r.headers.emplace_back("X-Filler-" + std::to_string(i), "filler value " + std::to_string(i));
  r.cut = f.cut;
  r.rate = f.rate;
  if (req.method == "HEAD") {
    r.send_body = false;
    // Comes last because the branches add the length; a value from head_length goes too. The body
    // fields stay filled for HEAD, and send_body marks that they are not to be sent.
    if (f.head_no_length) std::erase_if(r.headers, [](const auto& h) { return h.first == "Content-Length"; });
  }
  return r;
}

Kind kind_of(std::string_view decoded, std::string_view query) {
  if (decoded.starts_with("/models/")) return has_query_item(query, "json=true") ? Kind::listing : Kind::page;
  return Kind::file;
}

}  // namespace

Reply answer(Hub& hub, const Request& req) {
  const auto q = req.target.find('?');
  const std::string_view path = std::string_view(req.target).substr(0, q);
  const std::string_view query =
      q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
  const std::string decoded = percent_decode(path);

  // Handled before the faults are looked at, so a stalling or redirecting hub can still be reset,
  // and control requests use up no count.
  if (decoded == "/__control") {
    std::string error;
    if (!apply_control_query(hub.faults, query, error)) return text_reply(400, "text/plain", error + "\n");
    return text_reply(200, "text/plain", "ok");
  }
  if (path.starts_with("/__redirect/")) {
    std::string_view rest = path.substr(12);
    int k = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), k);
    // Cut from the full target, not from the path, to keep the query. `p` stops after the digits:
    // in "/__redirect/2/a/b/c?x=1" that is 12 + 1 = 13 characters, which leaves "/a/b/c?x=1".
    std::string_view target = std::string_view(req.target).substr(12 + static_cast<std::size_t>(p - rest.data()));
    const bool bad = ec != std::errc() || !target.starts_with('/');
    if (bad || k > 0) {
      Reply hop = bad ? html_reply(404, "bad redirect")
                      : redirect_reply(hub.faults.redirect_status,
                                       "/__redirect/" + std::to_string(k - 1) + std::string(target));
      // A HEAD answer has no body: one sent anyway would be read as the next answer on the connection.
      hop.send_body = req.method != "HEAD";
      return hop;
    }
    // The target is decoded and classified afresh, as if the client had asked for it directly, and
    // the empty Faults keeps it from being redirected again.
    Request inner = req;
    inner.target = std::string(target);
    const auto iq = inner.target.find('?');
    const std::string ipath = percent_decode(inner.target.substr(0, iq));
    const std::string_view iquery = iq == std::string::npos ? std::string_view() : std::string_view(inner.target).substr(iq + 1);
    return serve(hub, inner, ipath, kind_of(ipath, iquery), Faults{});
  }

  const Kind kind = kind_of(decoded, query);
  // Stays empty unless the live faults apply to this request, so one that no fault concerns is
  // served plainly and leaves count alone.
  Faults f;
  Faults& set = hub.faults;
  if ((set.only.empty() || set.only == decoded) && (!set.count || *set.count > 0) &&
      concerns(set, kind, req.method)) {
    f = set;
    // Counted on the hub itself, so it lasts between requests: "cut=5&count=2" applies to two GETs
    // and the third is served plainly.
    if (set.count) --*set.count;
  }
  return serve(hub, req, decoded, kind, f);
}

}  // namespace quillmoor::testhub
