#include "download/run.h"

#include <cstdint>
#include <utility>

#include "download/diagnostic.h"
#include "download/index_cache.h"
#include "download/records.h"
#include "download/save_dir.h"
#include "download/status.h"
#include "download/transfer.h"
#include "http/proxy.h"
#include "text/quoted.h"
#include "url/url.h"

namespace quillmoor::download {

boost::asio::awaitable<Result<void>> download_from_index(std::string address, std::string save_dir) {
  // Checked before anything touches the disk or the network: a bad address leaves no trace.
  auto parsed = url::parse(address);
  if (!parsed) co_return Stop{"解析模型地址错误", bad_address(address, parsed.error())};
  url::Url file_address = std::move(*parsed);

  // The desktop's proxy settings are read by a helper program, which the confinement below would
  // not let start: they are read now, before it.
  (void)http::process_proxy_table();
  // From here on, before the first request, the kernel lets the run start no program and write
  // nothing outside the save directory (or, until that exists, outside the place it is made in).
  SaveDir save(std::move(save_dir), SaveDir::Confinement::run);

  auto listed = co_await index_cache(address, save);
  if (!listed) co_return listed.error();
  const FileList& files = *listed;
  Records records(save, cache_name(address));

  const std::size_t total = files.size();
  std::int32_t counter = 1;
  for (const DlFile& entry : files) {
    file_address.set_pathname(entry.path);
    file_address.set_search("download=true");
    std::string prefix = "[" + std::to_string(counter) + "/" + std::to_string(total) + "]";
    ++counter;
    auto ended = co_await download_file(file_address, save, records, std::move(prefix));
    if (!ended) co_return ended.error();
    if (ended->outcome == Outcome::done) {
      print_line("done");
    } else {
      // Scripts read the quoted line on standard output; why it failed goes beside, on standard error.
      print_line(text::quoted(failure_text(ended->outcome)));
      print_note(ended->cause);
    }
  }
  co_return Result<void>();
}

}  // namespace quillmoor::download
