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
  std::string out = text::excerpt(error.url, address_bytes);
  if (!error.proxy.empty()) out += " via proxy " + error.proxy;
  out += ": " + error.cause;
  if (!error.proxy_reply.empty()) out += " (the proxy answered " + text::quoted_excerpt(error.proxy_reply) + ")";
  if (error.failure == http::Failure::scheme_refused) out.append("; ").append(needs_scheme);
  if (error.proxy_status == 407u) out.append("; ").append(proxy_credentials);
  return out;
}

std::string answered(const url::Url& listing, const ListingAnswer& answer) {
  std::string out = address(listing);
  if (!answer.redirected_to.empty()) out += " (redirected to " + text::excerpt(answer.redirected_to, address_bytes) + ")";
  if (!answer.proxy.empty()) out += " via proxy " + answer.proxy;
  out += " answered " + std::to_string(answer.status) + " " + text::quoted_excerpt(answer.reason);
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
  std::string out = answered(listing, answer) + ": ";
  out += hub_says ? "the hub says " + text::quoted_excerpt(*hub_says) : fault.message();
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
  return address(listing) + ": the listings' entries take more than " + byte_amount(record_bytes) +
         " in all, far more than a real repository's; the walk stopped there";
}

std::string too_deep(const url::Url& listing, std::size_t depth) {
  return address(listing) + ": directories nested more than " + std::to_string(depth) +
         " levels deep; the hub's listings may lead round in a circle";
}

std::string cache_unreadable(std::string_view path, std::string_view why) {
  return text::quoted(path) + ": " + std::string(why) + "; delete this file and the next run fetches the listings again";
}

}  // namespace quillmoor::download
