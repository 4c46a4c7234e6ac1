// The program's entry: the runtime first, then the command line, then the download run.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/fatal.h"
#include "download/run.h"

namespace asio = boost::asio;
using namespace quillmoor;

namespace {

// The whole run as one task on the main thread; gives back the exit status. A stop from below
// ends the process here, the one place that does.
asio::awaitable<int> run(int argc, char** argv) {
  const cli::Args args = cli::parse(argc, argv);
  auto ran = co_await download::download_from_index(args.m, args.o.value_or("."));
  if (!ran) cli::fatal(ran.error().words, ran.error().cause);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The main thread drives the run; name resolution brings its own helper thread.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    cli::fatal("Failed building the Runtime", e.what());
  }
  int status = 0;
  asio::co_spawn(*runtime, run(argc, argv), [&status](std::exception_ptr error, int result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        cli::fatal("内部错误", e.what());
      }
    }
    status = result;
  });
  runtime->run();
  return status;
}
