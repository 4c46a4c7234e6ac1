#pragma once
// Which proxy, if any, carries a request: the process-wide proxy table and the exclusion list.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/environment.h"
#include "os/system_proxy.h"
#include "url/url.h"

namespace quillmoor::http {

struct Proxy {
  url::Url url;                               // scheme http or https, with a host
  std::optional<std::string> authorization;   // "Basic ..." when the address carries a password
};

struct ProxyTable {
  std::optional<Proxy> http;
  std::optional<Proxy> https;
  bool empty() const { return !http && !https; }
};

// The proxy as a diagnostic names it: scheme://host:port, never with its credentials.
std::string shown(const Proxy& proxy);

// A proxy address as written in the environment; none when it is not a usable proxy.
std::optional<Proxy> parse_proxy(std::string_view value);

// A proxy variable that was read and skipped: its value names no proxy that can be used.
struct SkippedProxy {
  std::string variable;  // "ALL_PROXY", ...
  std::string scheme;    // the scheme it names when only that is wrong ("socks5"); empty: no address
  friend bool operator==(const SkippedProxy&, const SkippedProxy&) = default;
};

// The table the proxy variables of `environment` describe (empty when they name none). Each
// variable read whose value is not blank but names no usable proxy goes to `skipped` when given.
ProxyTable proxy_table_from_env(const env::Environment& environment, std::vector<SkippedProxy>* skipped = nullptr);

// The line that tells the user of a skipped variable, and where the requests it would have
// carried go now by `table`: "ALL_PROXY is skipped: ...; requests go direct".
std::string skipped_proxy_note(const SkippedProxy& skipped, const ProxyTable& table);

// The system settings as a proxy list text: "http=host:port;https=host:port".
std::string system_proxy_list(const os::SystemProxies& system);

// Reads a proxy list text; a part that is not "scheme=address" empties the whole table.
ProxyTable parse_proxy_list(std::string_view text);

// The environment's table, or the system's when the environment names no proxy; the variables
// skipped go to `skipped` when given.
ProxyTable build_proxy_table(const env::Environment& environment, const std::function<os::SystemProxies()>& system,
                             std::vector<SkippedProxy>* skipped = nullptr);

// The table of this process, built once on first use from the real environment and system, with
// a line on standard error for each variable skipped. The desktop lookup starts a helper program:
// the run makes the first use before it confines itself.
const ProxyTable& process_proxy_table();

// An IP network: address bytes (4 or 16) and prefix length.
struct IpNet {
  std::array<unsigned char, 16> bytes{};
  int size = 0;  // 4 or 16
  int prefix = 0;
};

struct NoProxy {
  std::vector<IpNet> nets;
  std::vector<std::string> domains;
};

// The exclusion list from a NO_PROXY-style value.
NoProxy parse_no_proxy(std::string_view value);

// The exclusion list of `environment`: NO_PROXY, else no_proxy.
NoProxy no_proxy_from_env(const env::Environment& environment);

// True when a request to `host` (as the URL serialises it) must not use a proxy.
bool is_excluded(const NoProxy& no_proxy, std::string_view host);

// The proxy for a request to `url`, none for a direct connection.
const Proxy* proxy_for(const ProxyTable& table, const NoProxy& no_proxy, const url::Url& url);

}  // namespace quillmoor::http
