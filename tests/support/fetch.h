#pragma once
// Test helpers: a client made in a process without proxy settings, trusting the test CA, and one
// whole request run on a private io_context.
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"

namespace quillmoor::http::testing {

// Clears the proxy variables, keeps GSettings in memory and trusts the test CA; once per process,
// before the first client. Leaves proxy variables alone when `keep_proxies` is set.
void prepare_process(bool keep_proxies = false);

struct Fetched {
  std::optional<Error> error;       // the send failed
  unsigned status = 0;
  std::string reason;               // the status line's reason phrase
  std::string proxy;                // the proxy the answer came through, as shown
  std::string url;                  // the answer's URL
  std::vector<std::optional<std::string>> looked_up;  // header() of each name asked for
  std::vector<std::optional<std::string>> looked_up_bytes;  // header_bytes() of each
  std::vector<std::string> pieces;  // data pieces in order
  std::optional<Error> body_error;  // error piece, when the body broke off
  std::string body() const;
};

// The connector of this test process, made at its first use: TLS sessions and what is known of
// hosts carry over from one fetch to the next, as they do from one request of a run to the next.
Connector& test_connector();

// Sends the request with a fresh client of test_connector() and reads the whole body piece by
// piece. No connection is set up ahead: each fetch is told it is the last request.
Fetched fetch(const std::string& method, const std::string& url, std::vector<Header> headers = {},
              std::vector<std::string> lookups = {});

}  // namespace quillmoor::http::testing
