// The basic URL parser: one state machine whose states carry the URL Standard's names.
// It works on UTF-8 bytes: every non-ASCII byte is percent-encoded or handed to the host
// parser whole, so this matches the standard's code-point walk.
#include <cstddef>

#include "text/utf8.h"
#include "url/host.h"
#include "url/percent_encode.h"
#include "url/record.h"

namespace quillmoor::url {
namespace {

// Bytes are widened through unsigned char to 0..255, so -1 can't be mistaken for one; is_alpha and
// is_digit are false for it.
constexpr int kEof = -1;

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL against a base with an opaque path";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidScheme = "invalid scheme";
constexpr std::string_view kPortInHostname = "a hostname cannot carry a port";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Accepts both "C:" and "C|"; the path state rewrites the second form to the first, which is the
// only one the normalized test accepts.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter must be a whole segment: "C|/x" and "C|" qualify, "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only a is folded, so the second argument must already be lower-case.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

// Escaped dots stay escaped in the path buffer, so "%2e" and "%2E" have to be recognised here as
// dots.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// First segment of a serialised (non-opaque) path.
std::string_view first_segment(std::string_view path) {
  // For "/C:/a" the next slash is at 3, giving two characters, "C:". With no second slash npos - 1
  // is clipped and the rest of the path is returned.
  if (path.empty()) return {};
  return path.substr(1, path.find('/', 1) - 1);
}

// Drops the last segment: "/a/b" becomes "/a", and "/a" becomes empty. A file path that is just a
// drive, "/C:", is kept, so ".." can't climb above the drive.
void shorten_path(Record& url) {
  if (url.scheme == "file" && !url.path.empty() && url.path.find('/', 1) == std::string::npos &&
      is_normalized_windows_drive_letter(first_segment(url.path)))
    return;
  const std::size_t last = url.path.rfind('/');
  if (last != std::string::npos) url.path.resize(last);
}

std::optional<std::string> copy(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Removes leading/trailing C0 control or space (only without a state override), all ASCII
// tabs and newlines, and makes the text well-formed UTF-8. Uses storage only when it must.
std::string_view prepare(std::string_view input, bool trim, std::string& storage) {
  // The result views either the caller's text or storage, so both must outlive it. Storage must
  // come in empty, because the filter below appends to it.
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
      input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
      input.remove_suffix(1);
  }
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
    input = storage;
  }
  // Ill-formed sequences become U+FFFD, each maximal subpart one, as browsers do.
  if (!text::is_utf8(input)) {
    // input may already view storage; repaired() builds its own string before the assignment
    // replaces what input points to.
    storage = text::repaired(input);
    input = storage;
  }
  return input;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // "file" is special but has no default port, so it falls through to nullopt like unknown
  // schemes.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

Status basic_parse(std::string_view input, const BaseView* base, Record& url, State state_override) {
  const bool overridden = state_override != State::none;
  std::string storage;
  const std::string_view in = prepare(input, !overridden, storage);
  // Signed, because states step the pointer back and it can reach -1 before the loop advances it.
  const auto n = static_cast<std::ptrdiff_t>(in.size());

  State state = overridden ? state_override : State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto next_is = [&](std::ptrdiff_t p, char ch) { return p + 1 < n && in[p + 1] == ch; };

  // As in the standard: run a state, then stop if the pointer is at EOF, else advance.
  for (std::ptrdiff_t p = 0;; ++p) {
    // The end is handed to the states as a character of its own, so each can finish its buffer
    // there.
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    switch (state) {
      case State::none:
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += to_lower(c);
          state = State::scheme;
        } else if (!overridden) {
          // Stepping back makes the loop's ++p land on the same character, so the next state reads
          // it again. The other states use --p the same way.
          state = State::no_scheme;
          --p;
        } else {
          return failure(kInvalidScheme);
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(c);
        } else if (c == ':') {
          if (overridden) {
            // Under an override these cases succeed without changing url: a switch between special
            // and non-special schemes, "file" for a URL with credentials or a port, and leaving
            // "file" when the host is empty.
            if (url.special() != is_special_scheme(buffer)) return {};
            if ((url.includes_credentials() || url.port) && buffer == "file") return {};
            if (url.scheme == "file" && url.host && url.host->empty()) return {};
          }
          url.scheme = buffer;
          buffer.clear();
          if (overridden) {
            // The kept port may be the new scheme's default: port 443 on an http URL disappears
            // when the scheme becomes https.
            if (url.port && url.port == default_port(url.scheme)) url.port.reset();
            return {};
          }
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (next_is(p, '/')) {
            state = State::path_or_authority;
            // Skips the first '/' already seen. If no second one follows, the path state puts it
            // back by writing '/' before the segment.
            ++p;
          } else {
            url.path.clear();
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else if (!overridden) {
          buffer.clear();
          state = State::no_scheme;
          p = -1;  // start over from the first code point
        } else {
          return failure(kInvalidScheme);
        }
        break;

      case State::no_scheme:
        if (!base) return failure(kNoBase);
        // An opaque path has no segments to resolve against, so only a fragment can be applied to
        // such a base.
        if (base->opaque_path && c != '#') return failure(kOpaqueBase);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = copy(base->query);
          url.fragment.emplace();
          state = State::fragment;
        } else {
          state = base->scheme != "file" ? State::relative : State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && next_is(p, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // Must come before url.special(), which is asked right below. The base was checked by the
        // states that lead here.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = copy(base->host);
          url.port = base->port;
          url.path = base->path;
          // Input that ends here keeps the base's path and query, so an empty reference yields the
          // base without its fragment.
          url.query = copy(base->query);
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // Removes the base's last segment so that the new path replaces it: "c" against "/a/b"
            // gives "/a/c".
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // "//h" names a new authority, while "/x" keeps the base's credentials, host and port and
        // drops its path and query.
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = copy(base->host);
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && next_is(p, '/'))
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it is put back in encoded
          // form: "a@b@h" gives the username "a%40b" and the host h.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' separates username and password. The flag outlives the buffer, so
            // after a further '@' text continues the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(ch), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return failure(kEmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
      case State::hostname:
        // A file URL's host is read by the file_host state, which treats "localhost" and an empty
        // host specially.
        if (overridden && url.scheme == "file") {
          --p;
          state = State::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure(kEmptyHost);
          if (state_override == State::hostname) return failure(kPortInHostname);
          HostResult h = parse_host(buffer, !url.special());
          if (!h) return h.error();
          url.host = std::move(*h);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return failure(kEmptyHost);
          // A URL with credentials or a port needs a host, so an override that would empty it
          // succeeds and changes nothing.
          if (overridden && buffer.empty() && (url.includes_credentials() || url.port)) return {};
          HostResult h = parse_host(buffer, !url.special());
          if (!h) return h.error();
          url.host = std::move(*h);
          buffer.clear();
          state = State::path_start;
          if (overridden) return {};
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\') || overridden) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so the value never exceeds 655359 and can't overflow;
              // leading zeros do no harm.
              if (port > 65535) return failure(kInvalidPort);
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
            if (overridden) return {};
          }
          if (overridden) return failure(kInvalidPort);
          state = State::path_start;
          --p;
        } else {
          return failure(kInvalidPort);
        }
        break;

      case State::file:
        url.scheme = "file";
        // A file URL gets an empty host rather than none; it is replaced below when the base or
        // the input supplies one.
        url.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = copy(base->host);
          url.path = base->path;
          url.query = copy(base->query);
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A drive letter in the input starts a new path: "D|/x" against "/C:/a" must not be
            // joined to the C: path.
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p))))
              shorten_path(url);
            else
              url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = copy(base->host);
            const std::string_view first = first_segment(base->path);
            // A path from the root stays on the base's drive: "/x" against "/C:/a" gives "/C:/x",
            // unless the input names a drive itself.
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p))) &&
                is_normalized_windows_drive_letter(first)) {
              url.path += '/';
              url.path += first;
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!overridden && is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the drive letter.
            state = State::path;
          } else if (buffer.empty()) {
            url.host.emplace();
            if (overridden) return {};
            state = State::path_start;
          } else {
            HostResult h = parse_host(buffer, !url.special());
            if (!h) return h.error();
            if (*h == "localhost") h->clear();
            url.host = std::move(*h);
            if (overridden) return {};
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          // The path state writes '/' before each segment, so a leading slash is skipped here and
          // any other character is read again. At the end of the input this gives special URLs the
          // path "/".
          if (c != '/' && c != '\\') --p;
        } else if (!overridden && c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (!overridden && c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        } else if (overridden && !url.host) {
          url.path += '/';
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') ||
            (!overridden && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // When no slash follows, ".." or "." still leaves a trailing slash: "/a/b/.." becomes
            // "/a/". Otherwise the next segment brings its own.
            if (!slash) url.path += '/';
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path += '/';
          } else {
            // Only the first segment can be a drive, hence the test for an empty path; "/C|/x" is
            // stored as "/C:/x".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path += '/';
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // A space before the query or fragment is encoded so that removing those later
          // cannot leave a trailing space.
          url.path += next_is(p, '?') || next_is(p, '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query: {
        // The query runs to '#' (or to the end under a state override); encode it in one go.
        std::size_t end = overridden ? std::string_view::npos : in.find('#', static_cast<std::size_t>(p));
        if (end == std::string_view::npos) end = in.size();
        const auto begin = static_cast<std::size_t>(p);
        append_encoded(*url.query, in.substr(begin, end - begin),
                       url.special() ? EncodeSet::special_query : EncodeSet::query);
        // Leaves p on the '#', which the loop's ++p steps over, or at n, which ends the parse.
        p = static_cast<std::ptrdiff_t>(end);
        if (p < n) {
          url.fragment.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        // Takes all the rest, further '#' included; p may equal n here, and substr then gives an
        // empty text.
        append_encoded(*url.fragment, in.substr(static_cast<std::size_t>(p)), EncodeSet::fragment);
        p = n;
        break;
    }
    // Tested after the state has run, so the end is seen by at least one state. A state that steps
    // back from the end leaves p at n - 1, and the next state then gets kEof in turn.
    if (p >= n) break;
  }
  return {};
}

}  // namespace quillmoor::url
