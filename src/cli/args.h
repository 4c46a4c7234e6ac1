#pragma once
// The command line: the Args record and the scanner that yields it, help, version or a usage error.
#include <boost/system/result.hpp>

#include <optional>
#include <span>
#include <string>

#include "env/environment.h"

namespace quillmoor::cli {

// The parsed command line.
struct Args {
  std::string m;                 // model page address, exactly as typed
  std::optional<std::string> o;  // save directory as typed; absent when --o was not given
  bool v = false;                // the --v switch; nothing reads it
  friend bool operator==(const Args&, const Args&) = default;
};

// The facts about the process's streams and environment that decide styling.
struct Facts {
  bool stdout_terminal = false;
  bool stderr_terminal = false;
  env::Environment environment = env::fixed_environment({});
};

// How a command line ends when it yields no Args: help, version or a usage error.
struct Outcome {
  int status = 0;
  std::string out;  // bytes for standard output
  std::string err;  // bytes for standard error
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The Args, or the Outcome that ends the process instead of a run.
using Scan = boost::system::result<Args, Outcome>;

// Scans the arguments (the first being the invocation path); writes nothing.
Scan scan_args(std::span<const std::string> argv, const Facts& facts);

// Reads the process's command line: the Args, or the Outcome for the caller to write and end with.
Scan parse(int argc, char** argv);

// The hub's host name shown in the about text and the example address.
std::string_view hub_host();

}  // namespace quillmoor::cli
