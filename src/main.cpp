// The program's entry: the runtime first, then the command line, then the download run.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/fatal.h"

namespace asio = boost::asio;
using namespace quillmoor;

namespace {

// The whole run as one task on the main thread; gives back the exit status.
asio::awaitable<int> run(int argc, char** argv) {
  const cli::Args args = cli::parse(argc, argv);
  const std::string save_dir = args.o.value_or(".");
  static_cast<void>(save_dir);
  // Until the download run exists, say so rather than pretend to have fetched anything.
  std::fputs("quillmoor: downloading is not built yet\n", stderr);
  co_return 1;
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
    if (error) std::rethrow_exception(error);
    status = result;
  });
  runtime->run();
  return status;
}
