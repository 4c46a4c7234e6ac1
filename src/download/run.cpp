#include "download/run.h"

#include <cstdint>
#include <utility>

#include "download/diagnostic.h"
#include "download/index_cache.h"
#include "download/records.h"
#include "download/save_dir.h"
#include "download/status.h"
#include "download/transfer.h"
#include "http/connector.h"
#include "http/proxy.h"
#include "text/quoted.h"
#include "url/url.h"

namespace quillmoor::download {

boost::asio::awaitable<Result<void>> download_from_index(std::string address, std::string save_dir,
                                                         SaveDir::Confinement confinement) {
  // Checked before anything touches the disk or the network: a bad address leaves no trace.
  auto parsed = url::parse(address);
  if (!parsed) co_return Stop{"解析模型地址错误", bad_address(address, parsed.error())};
  url::Url file_address = std::move(*parsed);

  // The order of what follows is the confinement's: each step needs what the next one takes away.
  // 1. The proxy table: the desktop's settings are read by a helper program, which the confinement
  //    would not let start.
  (void)http::process_proxy_table();
  // 2. The confinement, before the first request: from here on the kernel lets the run start no
  //    program and write nothing outside the save directory (made now when it is missing). It holds
  //    for the calling thread and the threads started after it, never for one running already, so
  //    up to here the process is one thread: the runtime's first (the resolver's) starts with the
  //    first request, below. Nothing that starts a thread (a client made ahead, a connection set
  //    up early, a library's worker) may come before this line.
  SaveDir save(std::move(save_dir), confinement);

  // 3. Only now what talks to the hub, and so starts threads: the connector, made once for the run
  //    (the walk's clients and the transfers' take their connections from it; closed at the run's
  //    end, with any connection it set up ahead that no request came for), the walk, then the files.
  http::Connector connector;
  auto listed = co_await index_cache(address, save, fetch_listing(connector));
  if (!listed) co_return listed.error();
  const FileList& files = *listed;
  Records records(save, cache_name(address));

  const std::size_t total = files.size();
  std::int32_t counter = 1;
  for (const DlFile& entry : files) {
    file_address.set_pathname(entry.path);
    file_address.set_search("download=true");
    std::string prefix = "[" + std::to_string(counter) + "/" + std::to_string(total) + "]";
    // A probe and a ranged request for this file and each one after it, at most.
    connector.expect(2 * (total - static_cast<std::size_t>(counter) + 1));
    ++counter;
    auto ended = co_await download_file(connector, file_address, save, records, std::move(prefix));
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
