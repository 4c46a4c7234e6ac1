// Fetches one file with download_file, for the transfer benchmark (the progress-line rows of bench/all.sh):
//   transfer_bench FILE-ADDRESS SAVE-DIR     (SAVE-DIR exists)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>

#include "download/transfer.h"
#include "http/connector.h"
#include "url/url.h"

int main(int argc, char** argv) {
  using namespace quillmoor;
  if (argc != 3) {
    std::fprintf(stderr, "usage: transfer_bench FILE-ADDRESS SAVE-DIR\n");
    return 2;
  }
  auto parsed = url::parse(argv[1]);
  if (!parsed) {
    std::fprintf(stderr, "bad address: %s\n", parsed.error().message.c_str());
    return 2;
  }
  const download::SaveDir save(argv[2]);
  download::Records records(save, "bench-index.cache");
  boost::asio::io_context context;
  http::Connector connector;
  connector.expect(2);  // one file: its probe and its ranged request
  auto outcome = boost::asio::co_spawn(context, download::download_file(connector, *parsed, save, records, "[1/1]"),
                                       boost::asio::use_future);
  context.run();
  auto ended = outcome.get();
  if (!ended) {
    std::fprintf(stderr, "%s: %s\n", ended.error().words.c_str(), ended.error().cause.c_str());
    return 1;
  }
  if (ended->outcome != download::Outcome::done) {
    std::fprintf(stderr, "%s: %s\n", std::string(download::failure_text(ended->outcome)).c_str(), ended->cause.c_str());
    return 1;
  }
  return 0;
}
