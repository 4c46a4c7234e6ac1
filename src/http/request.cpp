#include "http/request.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/quoted.h"
#include "url/shown.h"

namespace quillmoor::http {

bool same_name(std::string_view a, std::string_view b) { return text::equal_ignoring_case(a, b); }

std::vector<Header> lower_cased(std::vector<Header> headers) {
  for (auto& h : headers) std::transform(h.name.begin(), h.name.end(), h.name.begin(), text::ascii_lower);
  return headers;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return same_name(h.name, name); });
}

void remove_header(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
}

void set_header(std::vector<Header>& headers, std::string_view name, std::string value) {
  // Only the first match changes: with "a: 1" and "A: 2", setting "a" to 3 leaves "a: 3" and "A:
  // 2".
  for (auto& h : headers) {
    if (same_name(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

Result<void> check_request_url(const url::Url& url) {
  if ((url.scheme() != "http" && url.scheme() != "https") || !url.has_host() || url.host().empty())
    // The scheme as read: an address without "http://" reads its first word ("localhost:",
    // "alice:" of "alice:secret@host") as one, and the shown address leaves that word out.
    return error_at(url, Failure::scheme_refused,
                    "URL scheme is not allowed (scheme " + text::quoted_excerpt(url.scheme()) + ")");
  return {};
}

Result<void> check_headers(const std::vector<Header>& headers) {
  static constexpr std::string_view token_extra = "!#$%&'*+-.^_`|~";
  for (const auto& h : headers) {
    bool name_ok = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             token_extra.find(c) != std::string_view::npos;
    });
    if (!name_ok) return Error{.failure = Failure::header_refused, .cause = "invalid header name"};
    // A line break in a value would let it write further header lines of its own.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error{.failure = Failure::header_refused, .cause = "invalid header value"};
  }
  return {};
}

// Works on its own copy, so the caller's URL keeps its credentials for later use.
std::string shown_form(url::Url url) {
  url.set_username("");
  url.set_password("");
  url.set_hash("");
  return std::string(url.href());
}

std::string request_target(const url::Url& url, bool absolute_form) {
  // A proxy may log the line or pass it on: the address's credentials are not for it.
  if (absolute_form) return shown_form(url);
  std::string target(url.path());
  if (target.empty()) target = "/";
  // A query that is present but empty still adds the "?"; path "/a" with query "b=1" gives
  // "/a?b=1".
  if (auto q = url.query()) {
    target += '?';
    target += *q;
  }
  return target;
}

std::string host_value(const url::Url& url) {
  std::string host(url.host());
  if (auto port = url.port()) host += ":" + std::to_string(*port);
  return host;
}

std::string request_head(std::string_view method, const url::Url& url, bool absolute_form,
                         const std::vector<Header>& headers, const std::vector<Header>& extra) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(request_target(url, absolute_form)).append(" HTTP/1.1\r\n");
  for (const auto* list : {&headers, &extra}) {
    for (const auto& h : *list) head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  // Written whatever the lists hold, so a host header in either would go out as a second one.
  head.append("host: ").append(host_value(url)).append("\r\n\r\n");
  return head;
}

}  // namespace quillmoor::http
