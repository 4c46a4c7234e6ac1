#pragma once
// What a stop's diagnostic says after the program's own words, and what the cause line of a failed
// file says after its path: the address or file concerned, what answered, the cause, and what the
// user can do about it where there is something to do. Nothing here shows a user name or password,
// and text that came from a server is shown quoted and cut short.
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/index.h"
#include "download/listing.h"
#include "download/local_file.h"
#include "download/local_path.h"
#include "download/placement.h"
#include "download/records.h"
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
// document (`hub_error_text`), that it is none at all when it is plainly an error answer or a web
// page, else why the reader rejected it; then what to do.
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

// A cache file whose entries take more than the `record_bytes` a walk keeps.
std::string cache_too_large(std::string_view path, std::size_t record_bytes);

// The cause lines of failed files. `address` is the file's address as asked, `method` the request:
// "HEAD" for the size probe, "GET" for the ranged request.

// A file request that got no answer: "METHOD ADDRESS", where a redirect led when it failed there,
// the proxy, the cause.
std::string file_request_failed(std::string_view method, const url::Url& address, const http::Error& error);

// An answer that cannot stand for the file: its status line, where it came from and why, from the
// facts of the refusal; for a 429 or 503, the wait the hub asks for.
std::string answer_refused(const url::Url& address, const http::Response& answer, std::string_view method,
                           const Refused& refused);

// The ranged answer's body stopped after `received` of the `expected` bytes (none: of a file whose
// size nothing stated): it ended, or broke off with `error`. `slice`: the Content-Range of a
// partial answer that ended where it said it would.
std::string body_ended(const url::Url& address, std::uint64_t received, std::optional<std::uint64_t> expected,
                       const http::Error* error, const std::optional<std::string>& slice);

// The ranged answer's body brought more than the file's `size` bytes.
std::string body_too_long(const url::Url& address, std::uint64_t size);

// The local file was not opened for the body; a link is named by its path in `save_dir`, the
// record file by `record_file`.
std::string open_refused(std::string_view save_dir, std::string_view record_file, const OpenRefusal& refusal);

// A listed file whose path reaches one of the program's own files.
std::string own_file_refused(OwnFile own);

// A 416 whose "*/N" shows the `held` bytes on disk to be longer than the file's `size`: the file
// was emptied, for the next run to fetch it.
std::string longer_file_emptied(const url::Url& address, const http::Response& answer,
                                const std::optional<std::string>& content_range, std::uint64_t held,
                                std::uint64_t size);

// A symbolic link in `save_dir` that is not followed, and what to do about it.
std::string link_refused(std::string_view save_dir, const os::Link& link);

// The save directory that could not be opened, for a file to go beneath it.
std::string save_dir_unopened(std::string_view save_dir, const boost::system::error_code& error);

// A step on the open local file (`doing`: "writing", ...) failed with the system's `error`.
std::string file_step_failed(std::string_view doing, const boost::system::error_code& error);

// A listed path that leads to no file beneath `save_dir`.
std::string no_file_beneath(std::string_view save_dir);

}  // namespace quillmoor::download
