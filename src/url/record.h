#pragma once
// The URL record the parser works on, before it becomes one serialisation buffer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace quillmoor::url {

// Why the input is not a URL, from one of the parser's fixed texts.
Error failure(std::string_view why);

// What a parse step gives: nothing, or why the input is not a URL.
using Status = boost::system::result<void, Error>;

// The scheme's default port, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether scheme is one of http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);

// A URL record; path holds "/segment" per segment, or the opaque path itself.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; "" is the empty host
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }
  bool includes_credentials() const { return !username.empty() || !password.empty(); }
  bool cannot_have_credentials_or_port() const {
    return !host || host->empty() || scheme == "file";
  }
};

// A base URL seen through views into its serialisation (no copies).
struct BaseView {
  std::string_view scheme, username, password;
  std::optional<std::string_view> host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  bool opaque_path = false;
  std::optional<std::string_view> query;
};

// The parser's states, named as in the URL Standard; none means no state override.
enum class State {
  none,
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser. Without state_override, url must be empty and receives the result;
// with it, url is modified in place as the setters ask.
Status basic_parse(std::string_view input, const BaseView* base, Record& url,
                             State state_override = State::none);

}  // namespace quillmoor::url
