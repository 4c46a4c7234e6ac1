#include "http/proxy.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "os/descriptor.h"
#include "os/system_proxy.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "url/origin.h"
#include "url/percent_encode.h"

namespace quillmoor::http {

namespace {

// A fixed ASCII set: std::isspace would depend on the locale and is undefined for negative char
// values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// "scheme://" at the start, scheme as URLs spell it.
bool starts_with_scheme(std::string_view s) {
  auto colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A scheme begins with a letter. "localhost:3128" has no "://" at all and so counts as having no
  // scheme.
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin(), s.begin() + colon, [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The proxy `value` names; none when it names no usable one, with `other_scheme` set when the
// value is an address of a scheme other than http and https.
std::optional<Proxy> read_proxy(std::string_view value, std::string& other_scheme) {
  if (trim(value).empty() || !text::is_utf8(value)) return std::nullopt;
  std::string text = starts_with_scheme(trim(value)) ? std::string(value) : "http://" + std::string(value);
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  const url::Url& u = *parsed;
  if (u.scheme() != "http" && u.scheme() != "https") {
    other_scheme = u.scheme();
    return std::nullopt;
  }
  if (!u.has_host() || u.host().empty()) return std::nullopt;
  Proxy proxy{u, std::nullopt};
  if (!u.password().empty())
    proxy.authorization = "Basic " + base64(url::percent_decode(u.username()) + ":" + url::percent_decode(u.password()));
  return proxy;
}

std::optional<Proxy> env_proxy(const env::Environment& environment, const char* name,
                               std::vector<SkippedProxy>* skipped) {
  auto value = environment(name);
  if (!value) return std::nullopt;
  SkippedProxy why{name, {}};
  auto proxy = read_proxy(*value, why.scheme);
  // A blank value is the usual way to say "no proxy": nothing to tell.
  if (!proxy && skipped && !trim(*value).empty()) skipped->push_back(std::move(why));
  return proxy;
}

// Where requests of `scheme` go by `table`: "direct", or "through scheme://host:port".
std::string destination(const ProxyTable& table, std::string_view scheme) {
  const auto& proxy = scheme == "http" ? table.http : table.https;
  return proxy ? "through " + shown(*proxy) : "direct";
}

std::optional<IpNet> parse_ip(std::string_view text) {
  std::string s(text);
  IpNet net;
  if (inet_pton(AF_INET, s.c_str(), net.bytes.data()) == 1) {
    net.size = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), net.bytes.data()) == 1) {
    net.size = 16;
  } else {
    return std::nullopt;
  }
  // A bare address is a network of one: all 32 or 128 bits must match.
  net.prefix = net.size * 8;
  return net;
}

std::optional<IpNet> parse_net(std::string_view entry) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return parse_ip(entry);
  auto net = parse_ip(entry.substr(0, slash));
  auto bits = entry.substr(slash + 1);
  // At most three digits, so atoi below cannot overflow; the range check after it then rejects,
  // for example, /33 on an IPv4 address.
  if (!net || bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int prefix = std::atoi(std::string(bits).c_str());
  if (prefix > net->size * 8) return std::nullopt;
  net->prefix = prefix;
  return net;
}

bool in_net(const IpNet& net, const IpNet& addr) {
  if (net.size != addr.size) return false;
  for (int bit = 0; bit < net.prefix; ++bit) {
    // Bit 9, for example, is mask 0x40 in byte 1.
    int mask = 0x80 >> (bit % 8);
    if ((net.bytes[bit / 8] & mask) != (addr.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string shown(const Proxy& proxy) { return url::origin_key(proxy.url); }

std::optional<Proxy> parse_proxy(std::string_view value) {
  std::string scheme;
  return read_proxy(value, scheme);
}

ProxyTable proxy_table_from_env(const env::Environment& environment, std::vector<SkippedProxy>* skipped) {
  ProxyTable table;
  // Under CGI, HTTP_PROXY is a request header the client of the script controls.
  if (!environment("REQUEST_METHOD")) {
    table.http = env_proxy(environment, "HTTP_PROXY", skipped);
    if (!table.http) table.http = env_proxy(environment, "http_proxy", skipped);
  }
  table.https = env_proxy(environment, "HTTPS_PROXY", skipped);
  if (!table.https) table.https = env_proxy(environment, "https_proxy", skipped);
  auto all = env_proxy(environment, "ALL_PROXY", skipped);
  if (!all) all = env_proxy(environment, "all_proxy", skipped);
  if (all) table.http = table.https = all;
  return table;
}

std::string skipped_proxy_note(const SkippedProxy& skipped, const ProxyTable& table) {
  std::string note = skipped.variable + " is skipped: ";
  note += skipped.scheme.empty() ? "its value is not a proxy address"
                                 : "it names a " + skipped.scheme + " proxy, and only http and https proxies are used";
  // The requests it was meant to carry: HTTP_PROXY's are http's, HTTPS_PROXY's https's, ALL_PROXY's
  // both (in either letter case).
  std::string name = skipped.variable;
  std::transform(name.begin(), name.end(), name.begin(), text::ascii_lower);
  const bool http = name != "https_proxy";
  const bool https = name != "http_proxy";
  if (http && https) {
    const std::string to_http = destination(table, "http");
    const std::string to_https = destination(table, "https");
    if (to_http == to_https) return note + "; requests go " + to_http;
    return note + "; http requests go " + to_http + " and https requests go " + to_https;
  }
  return note + "; " + (http ? "http" : "https") + " requests go " + destination(table, http ? "http" : "https");
}

std::string system_proxy_list(const os::SystemProxies& system) {
  std::string text;
  auto add = [&](const char* scheme, const os::SystemProxy& p) {
    if (p.enabled != 1 || p.host.empty()) return;
    if (!text.empty()) text += ';';
    text.append(scheme).append("=").append(p.host);
    if (p.port) text.append(":").append(std::to_string(*p.port));
  };
  add("http", system.http);
  add("https", system.https);
  return text;
}

ProxyTable parse_proxy_list(std::string_view text) {
  ProxyTable table;
  if (text.empty()) return table;
  std::size_t start = 0;
  // `<=` also visits the empty part after a trailing ';'. That part has no '=', so such a list is
  // rejected as a whole.
  while (start <= text.size()) {
    auto end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    auto eq = part.find('=');
    // A part without exactly one '=' discards the whole list, entries already read included. An
    // address that merely fails to parse, below, loses only its own entry.
    if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos) return {};
    std::string_view scheme = part.substr(0, eq);
    std::string address(part.substr(eq + 1));
    if (!starts_with_scheme(address)) address = "http://" + address;
    if (auto proxy = parse_proxy(address)) {
      if (scheme == "http") table.http = std::move(proxy);
      if (scheme == "https") table.https = std::move(proxy);
    }
    start = end + 1;
  }
  return table;
}

ProxyTable build_proxy_table(const env::Environment& environment, const std::function<os::SystemProxies()>& system,
                             std::vector<SkippedProxy>* skipped) {
  ProxyTable table = proxy_table_from_env(environment, skipped);
  if (table.empty()) table = parse_proxy_list(system_proxy_list(system()));
  return table;
}

const ProxyTable& process_proxy_table() {
  static const ProxyTable table = [] {
    std::vector<SkippedProxy> skipped;
    ProxyTable built = build_proxy_table(env::process_environment(), [] { return os::read_system_proxies(); }, &skipped);
    // A user who counts on a proxy for privacy or routing must not be sent elsewhere unawares.
    for (const auto& s : skipped) (void)os::write_all(STDERR_FILENO, "quillmoor: " + skipped_proxy_note(s, built) + "\n");
    return built;
  }();
  return table;
}

NoProxy parse_no_proxy(std::string_view value) {
  NoProxy list;
  std::size_t start = 0;
  while (start < value.size()) {
    auto end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view entry = trim(value.substr(start, end - start));
    // Advanced before the `continue` below; otherwise an empty entry, as in "a,,b", would loop
    // forever.
    start = end + 1;
    if (entry.empty()) continue;
    if (auto net = parse_net(entry)) {
      list.nets.push_back(*net);
    } else {
      list.domains.emplace_back(entry);
    }
  }
  return list;
}

NoProxy no_proxy_from_env(const env::Environment& environment) {
  auto value = environment("NO_PROXY");
  // The lower-case name is a fallback for an unset or non-UTF-8 value, not an addition to it.
  if (!value || !text::is_utf8(*value)) value = environment("no_proxy");
  if (!value || !text::is_utf8(*value)) return {};
  return parse_no_proxy(*value);
}

bool is_excluded(const NoProxy& no_proxy, std::string_view host) {
  host = url::unbracketed(host);
  // "*" turns the proxy off for every destination, addresses included.
  if (std::find(no_proxy.domains.begin(), no_proxy.domains.end(), "*") != no_proxy.domains.end()) return true;
  if (auto addr = parse_ip(host)) {
    return std::any_of(no_proxy.nets.begin(), no_proxy.nets.end(), [&](const IpNet& n) { return in_net(n, *addr); });
  }
  return std::any_of(no_proxy.domains.begin(), no_proxy.domains.end(), [&](std::string_view d) {
    if (host == d) return true;
    if (!d.empty() && d.front() == '.' && host == d.substr(1)) return true;
    if (host.ends_with(d) && !d.empty() && d.front() == '.') return true;
    return host.ends_with(d) && host.size() > d.size() && host[host.size() - d.size() - 1] == '.';
  });
}

// Null means connect directly. Otherwise the pointer leads into `table`, which must outlive its
// use.
const Proxy* proxy_for(const ProxyTable& table, const NoProxy& no_proxy, const url::Url& url) {
  if (is_excluded(no_proxy, url.host())) return nullptr;
  if (url.scheme() == "http" && table.http) return &*table.http;
  if (url.scheme() == "https" && table.https) return &*table.https;
  return nullptr;
}

}  // namespace quillmoor::http
