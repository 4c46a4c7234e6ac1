// Walks a repository's listings with get_index and prints each file's path, one per line, for the
// listing-walk benchmark (bench/all.sh):
//   index_bench MODEL-ADDRESS
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>

#include "download/index.h"

int main(int argc, char** argv) {
  using namespace quillmoor;
  if (argc != 2) {
    std::fprintf(stderr, "usage: index_bench MODEL-ADDRESS\n");
    return 2;
  }
  boost::asio::io_context context;
  download::FileList files;
  auto walked = boost::asio::co_spawn(context, download::get_index(argv[1], files), boost::asio::use_future);
  context.run();
  if (auto done = walked.get(); !done) {
    std::fprintf(stderr, "%s: %s\n", done.error().words.c_str(), done.error().cause.c_str());
    return 1;
  }
  std::string out;
  for (const auto& file : files) out.append(file.path).push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
