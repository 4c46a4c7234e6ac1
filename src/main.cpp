// The program's entry: the runtime first, then the command line, then the download run.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "cli/args.h"
#include "os/fatal.h"
#include "download/run.h"

namespace asio = boost::asio;
using namespace quillmoor;

namespace {

// Writes help, version or a usage error where it belongs; gives back the status to end with.
int print(const cli::Outcome& outcome) {
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return outcome.status;
}

// The whole run as one task on the main thread; gives back the exit status, the command line's
// own when it asks for help or version or is malformed. A stop handed up from below ends the
// process here; the one other place is ICU's loader, for a text that has no right answer without
// it (text/icu_calls.h).
asio::awaitable<int> run(int argc, char** argv) {
  const auto parsed = cli::parse(argc, argv);
  if (!parsed) co_return print(parsed.error());
  const cli::Args& args = *parsed;
  auto ran = co_await download::download_from_index(args.m, args.o.value_or("."),
                                                    download::SaveDir::Confinement::run);
  if (!ran) os::fatal(ran.error().words, ran.error().cause);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The main thread drives the run. The runtime starts no thread of its own here: name resolution
  // brings its helper thread at the first request, after the run has confined itself (run.cpp).
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    os::fatal("Failed building the Runtime", e.what());
  }
  int status = 0;
  asio::co_spawn(*runtime, run(argc, argv), [&status](std::exception_ptr error, int result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        os::fatal("内部错误", e.what());
      }
    }
    status = result;
  });
  runtime->run();
  return status;
}
