/*
 * Keeps a URL as one string plus offsets, and converts it to and from a record of separate parts
 * whenever it has to change. Getters cut views out of the string. A setter copies the parts into a
 * record, changes one of them, mostly through the parser, and replaces the whole Url with a new
 * serialisation, so the offsets always come from one pass. Views obtained earlier from a Url must
 * not be used after a setter has replaced it.
 */
#include "url/url.h"

#include <charconv>

#include "url/percent_encode.h"
#include "url/record.h"

namespace quillmoor::url {

// Moves between the Url's single buffer and the parser's record.
struct UrlBuilder {
  static Url serialise(const Record& r) {
    Url u;
    std::string& h = u.href_;
    // The extra 16 covers the punctuation and a port of up to five digits, 13 characters at most.
    std::size_t size = r.scheme.size() + r.username.size() + r.password.size() + r.path.size() + 16;
    if (r.host) size += r.host->size();
    if (r.query) size += r.query->size();
    if (r.fragment) size += r.fragment->size();
    h.reserve(size);

    h += r.scheme;
    u.scheme_end_ = pos(h);
    h += ':';
    // Stays in force when there is no host: both credential ranges are empty and sit just after
    // the scheme's ':'.
    u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = pos(h);
    if (r.host) {
      h += "//";
      u.username_begin_ = pos(h);
      if (r.includes_credentials()) {
        h += r.username;
        // The password range starts out empty here and moves past the ':' only if there is a
        // password.
        u.username_end_ = u.password_begin_ = u.password_end_ = pos(h);
        if (!r.password.empty()) {
          h += ':';
          u.password_begin_ = pos(h);
          h += r.password;
          u.password_end_ = pos(h);
        }
        h += '@';
      } else {
        u.username_end_ = u.password_begin_ = u.password_end_ = u.username_begin_;
      }
      u.host_begin_ = pos(h);
      h += *r.host;
      u.host_end_ = pos(h);
      if (r.port) {
        h += ':';
        h += std::to_string(*r.port);
      }
    } else {
      u.host_begin_ = u.host_end_ = pos(h);
      // Without this a path starting with an empty segment would read back as a host.
      if (!r.opaque_path && r.path.size() > 1 && r.path[1] == '/') h += "/.";
    }
    // Taken after any "/.", so path() leaves that prefix out: scheme "a" with path "//x" gives
    // "a:/.//x" and path_begin_ 4.
    u.path_begin_ = pos(h);
    h += r.path;
    // Without a query, query_end_ equals path_end_, which is where fragment() expects the '#'.
    u.path_end_ = u.query_end_ = pos(h);
    if (r.query) {
      h += '?';
      h += *r.query;
      u.query_end_ = pos(h);
    }
    if (r.fragment) {
      h += '#';
      h += *r.fragment;
    }
    u.port_ = r.port;
    u.has_host_ = r.host.has_value();
    u.has_query_ = r.query.has_value();
    u.has_fragment_ = r.fragment.has_value();
    u.opaque_path_ = r.opaque_path;
    return u;
  }

  // The result points into u's buffer, so u must outlive it and stay unchanged meanwhile.
  static BaseView view(const Url& u) {
    BaseView b;
    b.scheme = u.scheme();
    b.username = u.username();
    b.password = u.password();
    if (u.has_host_) b.host = u.host();
    b.port = u.port_;
    b.path = u.path();
    b.opaque_path = u.opaque_path_;
    b.query = u.query();
    return b;
  }

  // Copies every part, unlike view(), so a setter can edit the record and then overwrite the Url
  // it came from.
  static Record record(const Url& u) {
    Record r;
    r.scheme = u.scheme();
    r.username = u.username();
    r.password = u.password();
    if (u.has_host_) r.host = std::string(u.host());
    r.port = u.port_;
    r.path = u.path();
    r.opaque_path = u.opaque_path_;
    if (auto q = u.query()) r.query = std::string(*q);
    if (auto f = u.fragment()) r.fragment = std::string(*f);
    return r;
  }

  static std::uint32_t pos(const std::string& h) { return static_cast<std::uint32_t>(h.size()); }
};

namespace {

std::string_view slice(std::string_view s, std::uint32_t begin, std::uint32_t end) {
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view Url::scheme() const { return slice(href_, 0, scheme_end_); }
std::string_view Url::username() const { return slice(href_, username_begin_, username_end_); }
std::string_view Url::password() const { return slice(href_, password_begin_, password_end_); }
std::string_view Url::host() const { return slice(href_, host_begin_, host_end_); }
bool Url::has_host() const { return has_host_; }
std::optional<std::uint16_t> Url::port() const { return port_; }

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme());
}

std::string_view Url::path() const { return slice(href_, path_begin_, path_end_); }

std::optional<std::string_view> Url::query() const {
  // The flag tells "a:b?" from "a:b". Without a query, path_end_ + 1 would lie beyond query_end_
  // and the length in slice() would wrap around.
  if (!has_query_) return std::nullopt;
  return slice(href_, path_end_ + 1, query_end_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(href_).substr(query_end_ + 1);
}

bool Url::is_special() const { return is_special_scheme(scheme()); }
bool Url::has_opaque_path() const { return opaque_path_; }

void Url::set_protocol(std::string_view value) {
  Record r = UrlBuilder::record(*this);
  // The ':' is added because the parser is given the scheme with its terminator. The returned
  // status is not passed on, so callers of the setters that parse get no sign of a rejected value.
  basic_parse(std::string(value) + ":", nullptr, r, State::scheme_start);
  *this = UrlBuilder::serialise(r);
}

void Url::set_pathname(std::string_view value) {
  // An opaque path is not made of segments, so the call leaves the URL as it is.
  if (opaque_path_) return;
  Record r = UrlBuilder::record(*this);
  r.path.clear();
  basic_parse(value, nullptr, r, State::path_start);
  *this = UrlBuilder::serialise(r);
}

void Url::set_search(std::string_view value) {
  Record r = UrlBuilder::record(*this);
  if (value.empty()) {
    r.query.reset();
  } else {
    if (value.front() == '?') value.remove_prefix(1);
    r.query.emplace();
    basic_parse(value, nullptr, r, State::query);
  }
  *this = UrlBuilder::serialise(r);
}

void Url::set_hash(std::string_view value) {
  Record r = UrlBuilder::record(*this);
  if (value.empty()) {
    r.fragment.reset();
  } else {
    if (value.front() == '#') value.remove_prefix(1);
    r.fragment.emplace();
    basic_parse(value, nullptr, r, State::fragment);
  }
  *this = UrlBuilder::serialise(r);
}

void Url::set_username(std::string_view value) {
  Record r = UrlBuilder::record(*this);
  if (r.cannot_have_credentials_or_port()) return;
  r.username.clear();
  // Encoded directly, without the parser. '@', ':' and '/' become escapes and so cannot end the
  // user name early, but '%' is kept, so "%40" is not encoded twice. Once both credentials are
  // empty, serialise() drops the '@' too.
  append_encoded(r.username, value, EncodeSet::userinfo);
  *this = UrlBuilder::serialise(r);
}

void Url::set_password(std::string_view value) {
  Record r = UrlBuilder::record(*this);
  if (r.cannot_have_credentials_or_port()) return;
  r.password.clear();
  append_encoded(r.password, value, EncodeSet::userinfo);
  *this = UrlBuilder::serialise(r);
}

void Url::set_host(std::string_view value) {
  if (opaque_path_) return;
  Record r = UrlBuilder::record(*this);
  // Differs from set_hostname() only in the state the parser starts from.
  basic_parse(value, nullptr, r, State::host);
  *this = UrlBuilder::serialise(r);
}

void Url::set_hostname(std::string_view value) {
  if (opaque_path_) return;
  Record r = UrlBuilder::record(*this);
  basic_parse(value, nullptr, r, State::hostname);
  *this = UrlBuilder::serialise(r);
}

void Url::set_port(std::string_view value) {
  Record r = UrlBuilder::record(*this);
  // Without a host, with an empty one, or for "file", a port has no place and the call changes
  // nothing.
  if (r.cannot_have_credentials_or_port()) return;
  if (value.empty())
    r.port.reset();
  else
    basic_parse(value, nullptr, r, State::port);
  *this = UrlBuilder::serialise(r);
}

// Out of line on purpose: the parser's state machine calls it at a dozen places and stays small.
Error failure(std::string_view why) { return Error{std::string(why)}; }

ParseResult parse(std::string_view input, const Url* base) {
  Record r;
  const BaseView b = base ? UrlBuilder::view(*base) : BaseView{};
  // The null pointer tells the parser there is no base, which an empty BaseView alone would not.
  // On failure the partly filled record is discarded and only the error is returned.
  if (Status parsed = basic_parse(input, base ? &b : nullptr, r); !parsed) return parsed.error();
  return UrlBuilder::serialise(r);
}

}  // namespace quillmoor::url
