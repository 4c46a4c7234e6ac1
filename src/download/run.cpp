#include "download/run.h"

#include <cstdint>
#include <utility>

#include "cli/fatal.h"
#include "download/index_cache.h"
#include "download/status.h"
#include "download/transfer.h"
#include "text/quoted.h"
#include "url/url.h"

namespace quillmoor::download {

boost::asio::awaitable<void> download_from_index(std::string address, std::string save_dir) {
  // Checked before anything touches the disk or the network: a bad address leaves no trace.
  auto parsed = url::parse(address);
  if (!parsed) cli::fatal("解析模型地址错误", parsed.error().message);
  url::Url file_address = std::move(*parsed);

  FileList files = co_await index_cache(address, save_dir);

  const std::size_t total = files.size();
  std::int32_t counter = 1;
  for (const DlFile& entry : files) {
    file_address.set_pathname(entry.path);
    file_address.set_search("download=true");
    std::string prefix = "[" + std::to_string(counter) + "/" + std::to_string(total) + "]";
    ++counter;
    auto failure = co_await download_file(file_address, save_dir, std::move(prefix));
    print_line(failure ? text::quoted(*failure) : "done");
  }
}

}  // namespace quillmoor::download
