#pragma once
// The hub and proxy servers; each runs until the process is killed.

#include "options.h"

namespace quillmoor::testhub {

// Serves options.root as a model hub (HTTPS when a certificate is given); returns an exit status.
int run_hub(const Options& options);

// Runs the loopback-only CONNECT and absolute-form forwarding proxy; returns an exit status.
int run_proxy(const Options& options);

}  // namespace quillmoor::testhub
