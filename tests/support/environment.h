#pragma once
// The environment a test process or its child runs in.
#include <stdlib.h>

namespace quillmoor::testing {

// Loopback only: no proxy of the machine may stand between a test and its server. Clears the proxy
// variables and REQUEST_METHOD (it changes how they are read) and keeps desktop settings in memory.
inline void clear_proxy_environment() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
    ::unsetenv(name);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
}

}  // namespace quillmoor::testing
