#pragma once
// WHATWG URL Standard: parsing, serialisation, getters and the setters the program uses.
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::url {

// A parsed URL: one serialisation buffer (href) plus component offsets.
class Url {
 public:
  // The serialisation, e.g. "https://h.example/a/b?x#f".
  std::string_view href() const { return href_; }

  // "https" (no trailing ':').
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // Serialised host: "example.com", "10.0.0.1", "[::1]"; empty when the URL has no host or an empty one.
  std::string_view host() const;
  bool has_host() const;
  // The port when one is written and is not the scheme's default.
  std::optional<std::uint16_t> port() const;
  // The port written, else the scheme's default (80, 443, 21, ...), else none.
  std::optional<std::uint16_t> port_or_default() const;
  // Path as serialised: "/a/b" (or an opaque path).
  std::string_view path() const;
  // Query without "?"; none when the URL has no query (an empty query is "").
  std::optional<std::string_view> query() const;
  // Fragment without "#"; none when the URL has none.
  std::optional<std::string_view> fragment() const;
  bool is_special() const;
  bool has_opaque_path() const;

  // Setters as the standard's setter steps; each leaves the URL valid.
  void set_protocol(std::string_view value);
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_host(std::string_view value);
  void set_hostname(std::string_view value);
  void set_port(std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct UrlBuilder;
  std::string href_;
  // Offsets into href_: the scheme ends at scheme_end_ (its ':'); username, password and host
  // are [begin, end) ranges, empty and equal when absent; the path runs from path_begin_ to
  // path_end_; a query follows as "?..." up to query_end_, a fragment as "#..." to the end.
  std::uint32_t scheme_end_ = 0, username_begin_ = 0, username_end_ = 0, password_begin_ = 0,
                password_end_ = 0, host_begin_ = 0, host_end_ = 0, path_begin_ = 0, path_end_ = 0,
                query_end_ = 0;
  std::optional<std::uint16_t> port_;
  bool has_query_ = false, has_fragment_ = false, has_host_ = false, opaque_path_ = false;
};

// Why an input is not a URL, e.g. "relative URL without a base".
struct Error {
  std::string message;
};

// The URL, or why the input is not one.
using ParseResult = boost::system::result<Url, Error>;

// Basic URL parser. With base, input is resolved against it (relative references).
ParseResult parse(std::string_view input, const Url* base = nullptr);

// Domain to ASCII (UTS #46 as the standard asks), or why the domain is not valid.
boost::system::result<std::string, Error> domain_to_ascii(std::string_view domain);

}  // namespace quillmoor::url
