#pragma once
// What a stop's diagnostic says after the program's own words: the address or file concerned,
// what answered, the cause, and what the user can do about it where there is something to do.
// Nothing here shows a user name or password, and text that came from a server is shown quoted
// and cut short.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "download/index.h"
#include "download/listing.h"
#include "http/client.h"
#include "url/url.h"

namespace quillmoor::download {

// The model address text that is not an absolute URL.
std::string bad_address(std::string_view text, const url::Error& error);

// A listing request that got no answer.
std::string request_failed(const http::Error& error);

// "<address> answered <status> "<reason>" (Content-Type "<type>")", with the redirect and the
// proxy it came through.
std::string answered(const url::Url& listing, const ListingAnswer& answer);

// A listing answer whose body broke off.
std::string body_broke_off(const url::Url& listing, const ListingAnswer& answer, const http::Error& error);

// A listing answer that is not a listing document: the hub's own words when it sent an error
// document (`hub_error_text`), else why the reader rejected it.
std::string not_a_listing(const url::Url& listing, const ListingAnswer& answer, const Fault& fault,
                          const std::optional<std::string>& hub_says);

// A listing answer larger than the walk reads.
std::string listing_too_large(const url::Url& listing, const ListingAnswer& answer, std::size_t max_bytes);

// Listings whose entries together take more than the walk keeps.
std::string too_many_records(const url::Url& listing, std::size_t record_bytes);

// A directory nested deeper than the walk goes.
std::string too_deep(const url::Url& listing, std::size_t depth);

// A cache file that cannot be read, and why.
std::string cache_unreadable(std::string_view path, std::string_view why);

}  // namespace quillmoor::download
