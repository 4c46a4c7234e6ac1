#include "download/diagnostic.h"

#include <algorithm>

#include "http/field_values.h"
#include "text/ascii.h"
#include "text/quoted.h"
#include "url/shown.h"

namespace quillmoor::download {
namespace {

// Addresses are ASCII once serialised, but a sub-directory's comes from the hub and may be of any
// length; a real one fits well within this.
constexpr std::size_t address_bytes = 500;

constexpr std::string_view wrong_repository = "the repository may not exist, or the address may be wrong";
constexpr std::string_view needs_scheme = "the address must start with http:// or https://";
constexpr std::string_view proxy_credentials =
    "the proxy asks for a user name and password: give them in its address, as "
    "http://USER:PASSWORD@HOST:PORT, or check the ones given there";

std::string address(const url::Url& url) { return text::excerpt(url::shown(url), address_bytes); }

// A page meant for a browser: what a hub sends for a page it does not have.
bool is_html(const ListingAnswer& answer) {
  if (auto type = answer.content_type ? http::media_type(*answer.content_type) : std::nullopt;
      type == "text/html" || type == "application/xhtml+xml")
    return true;
  auto first = answer.body.find_first_not_of(" \t\r\n");
  return first != std::string::npos && answer.body[first] == '<';
}

// An error status or a web page, with a body that does not even begin as JSON: no listing at all,
// of which the JSON reader's words ("syntax error at line 1 column 1") would tell nothing more.
bool plainly_no_listing(const ListingAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299 && !is_html(answer)) return false;
  std::string_view body = answer.body;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const auto first = body.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos || body[first] != '{';
}

// "SUBJECT[ (redirected to WHERE)][ via proxy PROXY] answered STATUS "REASON"".
std::string answered_by(std::string subject, const std::string& redirected_to, const std::string& proxy,
                        unsigned status, std::string_view reason) {
  if (!redirected_to.empty()) subject += " (redirected to " + text::excerpt(redirected_to, address_bytes) + ")";
  if (!proxy.empty()) subject += " via proxy " + proxy;
  return subject + " answered " + std::to_string(status) + " " + text::quoted_excerpt(reason);
}

// After a request error's address: the proxy, the cause, the proxy's own words, what to do.
std::string failed_because(const http::Error& error) {
  std::string out;
  if (!error.proxy.empty()) out += " via proxy " + error.proxy;
  out += ": " + error.cause;
  if (!error.proxy_reply.empty()) out += " (the proxy answered " + text::quoted_excerpt(error.proxy_reply) + ")";
  if (error.failure == http::Failure::scheme_refused) out.append("; ").append(needs_scheme);
  if (error.proxy_status == 407u) out.append("; ").append(proxy_credentials);
  return out;
}

// "METHOD ADDRESS": the file request a cause line is about.
std::string file_request(std::string_view method, const url::Url& file) {
  return std::string(method) + " " + address(file);
}

// For a 429 or 503: the wait its Retry-After asks for before the next try.
std::string asked_wait(const http::Response& answer) {
  if (answer.status() != 429 && answer.status() != 503) return {};
  auto value = answer.header("retry-after");
  if (!value) return {};
  if (auto seconds = http::retry_after_seconds(*value))
    return "; the hub asks to wait " + std::to_string(*seconds) + " seconds before the next try";
  return "; the hub asks to wait until " + text::quoted_excerpt(*value);
}

// ` with Name "value"` for a field of the answer as sent, or ` with no Name`.
std::string with_field(std::string_view name, const std::optional<std::string>& value) {
  return value ? " with " + std::string(name) + " " + text::quoted_excerpt(*value) : " with no " + std::string(name);
}

// How a value is shown that a witness gave: as sent, or a record's digest of it.
std::string shown_value(const std::optional<KeptValue>& value) {
  if (!value) return "none";
  return value->digest ? "SHA-256 " + value->text : text::quoted_excerpt(value->text);
}

// The field that states the size the answer was refused for.
std::string size_field(const http::Response& answer, const Refused& refused) {
  if (answer.status() == 200) return with_field("Content-Length", refused.length_field);
  return with_field("Content-Range", refused.range_field);
}

// Which size or validator tells the answer from what the probe, the record or the bytes on disk
// say, with both values.
std::string disagreement(const http::Response& answer, const Refused& refused) {
  const std::string answered = std::to_string(refused.answered_size);
  if (refused.refusal == Refusal::size) {
    const std::string stated = std::to_string(refused.stated_size);
    switch (refused.against) {
      case Witness::probe:
        return size_field(answer, refused) + ": the probe and the answer disagree on the size (" + stated +
               " bytes in the probe, " + answered + " in the answer)";
      case Witness::record:
        return size_field(answer, refused) + ": the file's record and the answer disagree on the size (" + stated +
               " bytes in the record, " + answered + " in the answer)";
      case Witness::disk:
        return size_field(answer, refused) + ": the file on disk holds " + stated + " bytes, more than the " +
               answered + " of the hub's; delete it and run again to fetch it whole";
    }
  }
  const std::string name = refused.fact == RevisionFact::etag ? "ETag " : "Last-Modified ";
  const std::string said = refused.against == Witness::probe ? " where the probe said " : " where the file's record says ";
  return ": the answer is another revision (" + name + text::quoted_excerpt(refused.answered_value.value_or("")) +
         said + shown_value(refused.stated_value) + ")";
}

// "METHOD ADDRESS answered STATUS "REASON"", with where a redirect led and the proxy.
std::string file_answered(const url::Url& address, const http::Response& answer, std::string_view method) {
  const std::string redirected_to = answer.url() != address ? url::shown(answer.url()) : std::string();
  return answered_by(file_request(method, address), redirected_to, answer.proxy(), answer.status(), answer.reason());
}

std::string byte_amount(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string bad_address(std::string_view text, const url::Error& error) {
  std::string out = text::quoted_excerpt(url::shown_text(text), address_bytes) + ": " + error.message;
  if (!text::starts_with_ignoring_case(text, "http://") && !text::starts_with_ignoring_case(text, "https://")) out.append("; ").append(needs_scheme);
  return out;
}

std::string request_failed(const http::Error& error) {
  return text::excerpt(error.url, address_bytes) + failed_because(error);
}

std::string answered(const url::Url& listing, const ListingAnswer& answer) {
  std::string out = answered_by(address(listing), answer.redirected_to, answer.proxy, answer.status, answer.reason);
  if (answer.content_type) {
    out += " (Content-Type " + text::quoted_excerpt(*answer.content_type) + ")";
  } else {
    out += " (no Content-Type)";
  }
  return out;
}

std::string body_broke_off(const url::Url& listing, const ListingAnswer& answer, const http::Error& error) {
  return answered(listing, answer) + ", then the answer broke off: " + error.cause;
}

std::string not_a_listing(const url::Url& listing, const ListingAnswer& answer, const Fault& fault,
                          const std::optional<std::string>& hub_says) {
  std::string out = answered(listing, answer);
  if (hub_says) {
    out += ": the hub says " + text::quoted_excerpt(*hub_says);
  } else if (plainly_no_listing(answer)) {
    out += " instead of a listing";
  } else {
    out += ": " + fault.message();
  }
  // A forwarding proxy's refusal comes back as an answer like any other.
  if (!answer.proxy.empty() && answer.status == 407) {
    out.append("; ").append(proxy_credentials);
  } else if (answer.status < 200 || answer.status > 299 || is_html(answer)) {
    out.append("; ").append(wrong_repository);
  }
  return out;
}

std::string listing_too_large(const url::Url& listing, const ListingAnswer& answer, std::size_t max_bytes) {
  return answered(listing, answer) + ": the listing is larger than " + byte_amount(max_bytes) +
         "; reading stopped there";
}

std::string too_many_records(const url::Url& listing, std::size_t record_bytes) {
  return address(listing) + ": the entries of the listings take more than " + byte_amount(record_bytes) +
         " in all, far more than a real repository's; the walk stopped there";
}

std::string too_deep(const url::Url& listing, std::size_t depth) {
  return address(listing) + ": directories nested more than " + std::to_string(depth) +
         " levels deep; the hub's listings may lead round in a circle";
}

std::string cache_unreadable(std::string_view path, std::string_view why) {
  return text::quoted(path) + ": " + std::string(why) + "; delete this file and the next run fetches the listings again";
}

std::string cache_too_large(std::string_view path, std::size_t record_bytes) {
  return cache_unreadable(path, "its entries take more than " + byte_amount(record_bytes) +
                                     ", more than any file list this program writes");
}

std::string file_request_failed(std::string_view method, const url::Url& address, const http::Error& error) {
  std::string out = file_request(method, address);
  if (!error.url.empty() && error.url != url::shown(address))
    out += " (redirected to " + text::excerpt(error.url, address_bytes) + ")";
  return out + failed_because(error);
}

std::string answer_refused(const url::Url& address, const http::Response& answer, std::string_view method,
                           const Refused& refused) {
  std::string out = file_answered(address, answer, method);
  switch (refused.refusal) {
    case Refusal::status:
      // A forwarding proxy's refusal comes back as an answer like any other.
      if (!answer.proxy().empty() && answer.status() == 407) return out.append("; ").append(proxy_credentials);
      return out + asked_wait(answer);
    case Refusal::length_field:
      return out + with_field("Content-Length", refused.length_field) + ": not a number of bytes";
    case Refusal::size:
    case Refusal::revision:
      return out + disagreement(answer, refused);
    case Refusal::size_unknown:
      return out + with_field("Content-Range", refused.range_field) +
             " after a probe with no Content-Length: no answer has stated the file's size";
    case Refusal::range:
      return out + with_field("Content-Range", refused.range_field) + " where the bytes from " +
             std::to_string(refused.asked_from) + " on were asked for";
    case Refusal::length:
      out += with_field("Content-Length", refused.length_field);
      if (refused.range_field) out += " and Content-Range " + text::quoted_excerpt(*refused.range_field);
      return out + ", not the " + std::to_string(refused.expected) + " bytes expected";
  }
  return out;
}

std::string body_ended(const url::Url& address, std::uint64_t received, std::optional<std::uint64_t> expected,
                       const http::Error* error, const std::optional<std::string>& slice) {
  std::string out = file_request("GET", address) + ": the body ended after " + std::to_string(received) +
                    (expected ? " of " + std::to_string(*expected) + " bytes" : " bytes, before its end");
  // A close is what "ended" says already; a failed read or broken framing is told.
  if (error && error->failure != http::Failure::body_cut_short) out += " (" + error->cause + ")";
  if (slice)
    out += "; the answer was a slice (Content-Range " + text::quoted_excerpt(*slice) +
           "): running again continues the file";
  return out;
}

std::string body_too_long(const url::Url& address, std::uint64_t size) {
  return file_request("GET", address) + ": the body brought more bytes than the file's size (" + std::to_string(size) +
         " bytes)";
}

std::string longer_file_emptied(const url::Url& address, const http::Response& answer,
                                const std::optional<std::string>& content_range, std::uint64_t held,
                                std::uint64_t size) {
  return file_answered(address, answer, "GET") + with_field("Content-Range", content_range) +
         ": the file on disk held " + std::to_string(held) + " bytes, more than the " + std::to_string(size) +
         " of the hub's; it was emptied, and running again fetches it";
}

std::string own_file_refused(OwnFile own) {
  const std::string_view what = own == OwnFile::cache ? "this run's cache file (the repository's file list)"
                                                      : "the record file of the files' revisions";
  return "this path reaches " + std::string(what) +
         ", which is never written over; save the repository into another directory to fetch this file";
}

namespace {

// Why the record file could not take a file's record, and what to do.
std::string record_file_failed(std::string_view path, const RecordFileError& error) {
  using Why = RecordFileError::Why;
  constexpr std::string_view remove = "; remove it, and partial files are continued from their length";
  const std::string file = "the record file " + text::quoted(path);
  switch (error.why) {
    case Why::held:
      return file + " is held by another run, and its entry for this file names another revision; nothing is "
                    "written that it would speak for: run again afterwards";
    case Why::cannot_write:
      return file + " cannot be written (" + error.error.message() +
             "), and its entry for this file names another revision; nothing is written that it would speak for";
    case Why::unreadable:
      return file + " cannot be read (" + error.error.message() + "); nothing is written while it may speak for this file";
    case Why::not_regular: return file + " is not a regular file" + std::string(remove);
    case Why::too_large:
      return file + " is larger than " + byte_amount(record_file_limit) + ", more than any this program writes" +
             std::string(remove);
    case Why::damaged: return file + " is not one this program wrote whole" + std::string(remove);
  }
  return file;
}

}  // namespace

std::string open_refused(std::string_view save_dir, std::string_view record_file, const OpenRefusal& refusal) {
  using Reason = OpenRefusal::Reason;
  switch (refusal.reason) {
    case Reason::own_file: return own_file_refused(refusal.own);
    case Reason::unrecorded:
      if (refusal.unrecorded.attribute_stays)
        return "its file system refuses the record of its revision (attribute " + std::string(revision_attribute) +
               "), and the older record cannot be removed either (" + refusal.unrecorded.error.message() +
               "); nothing is written that it would speak for";
      return "its file system refuses the record of its revision as an attribute, and " +
             record_file_failed(record_file, refusal.unrecorded.file);
    case Reason::link: return link_refused(save_dir, refusal.link);
    case Reason::not_regular: return "not a regular file";
    case Reason::cannot_open: return "cannot open: " + refusal.error.message();
    case Reason::held: return "held by another run";
    case Reason::changed:
      return "changed since it was probed (it now holds " + std::to_string(refusal.length) + " bytes)";
    case Reason::cannot_empty: return "cannot empty it to start over: " + refusal.error.message();
  }
  return "cannot open";
}

std::string link_refused(std::string_view save_dir, const os::Link& link) {
  std::string out = text::quoted(path_beneath(save_dir, link.path)) + " is a symbolic link to " +
                    text::quoted(link.target);
  switch (link.why) {
    case os::Link::Why::leads_out: out += ", which leads out of the save directory"; break;
    case os::Link::Why::loops: out += " on a way of too many links"; break;
    case os::Link::Why::not_followed:
      out += ", and this system cannot follow links safely inside the save directory";
      break;
  }
  // The save directory itself may be a link: the user named it, and it is followed.
  return out + "; remove it, or link the whole save directory instead";
}

std::string save_dir_unopened(std::string_view save_dir, const boost::system::error_code& error) {
  return "cannot open the save directory " + text::quoted(save_dir) + ": " + error.message();
}

std::string file_step_failed(std::string_view doing, const boost::system::error_code& error) {
  return std::string(doing) + " failed: " + error.message();
}

std::string no_file_beneath(std::string_view save_dir) {
  return "its path names no file beneath the save directory " + text::quoted(save_dir);
}

}  // namespace quillmoor::download
