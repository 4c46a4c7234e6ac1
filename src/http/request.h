#pragma once
// The request as it goes on the wire: header list rules and the exact head bytes.
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "url/url.h"

namespace quillmoor::http {

// ASCII case-insensitive comparison of header names.
bool same_name(std::string_view a, std::string_view b);

// The header list with every name lower-cased, in the order given.
std::vector<Header> lower_cased(std::vector<Header> headers);

// True when the list holds a header of that name.
bool has_header(const std::vector<Header>& headers, std::string_view name);

// Removes every header of that name.
void remove_header(std::vector<Header>& headers, std::string_view name);

// Replaces the value of the first header of that name, or appends the header.
void set_header(std::vector<Header>& headers, std::string_view name, std::string value);

// A builder error when the URL cannot be requested.
Result<void> check_request_url(const url::Url& url);

// A builder error (without an address) when a header name is not a token or a value holds CR,
// LF or NUL.
Result<void> check_headers(const std::vector<Header>& headers);

// The URL as another party may see it: without user information and fragment.
std::string shown_form(url::Url url);

// Request target: path and query, or for an http proxy the whole URL less its user information
// and fragment.
std::string request_target(const url::Url& url, bool absolute_form);

// "host" value: the host, plus ":port" when the port is not the scheme's default.
std::string host_value(const url::Url& url);

// The request head: request line, `headers` in order, then `extra` (not kept across redirects),
// then host, then the empty line.
std::string request_head(std::string_view method, const url::Url& url, bool absolute_form,
                         const std::vector<Header>& headers, const std::vector<Header>& extra);

}  // namespace quillmoor::http
