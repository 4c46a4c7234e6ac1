// testhub: a model hub on loopback for tests, benchmarks and the demo (see README.md).

#include <csignal>
#include <iostream>

#include "options.h"
#include "sample.h"
#include "server.h"

using namespace quillmoor::testhub;

int main(int argc, char** argv) {
  // A client that leaves mid-answer must end its connection, not the hub.
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto options = parse_options(argc, argv, error);
  if (!options) {
    std::cerr << "testhub: " << error << "\n" << usage();
    return 2;
  }
  switch (options->mode) {
    case Mode::help:
      std::cout << usage();
      return 0;
    case Mode::hub:
      return run_hub(*options);
    case Mode::proxy:
      return run_proxy(*options);
    case Mode::make_sample:
      return make_sample(options->out);
    case Mode::export_tree:
      return export_tree(options->root, options->out);
  }
  return 2;
}
