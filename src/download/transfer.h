#pragma once
// One listed file brought to disk: skipped when complete, continued when partial.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "download/records.h"
#include "download/save_dir.h"
#include "download/stop.h"
#include "url/url.h"

namespace quillmoor::http {
class Connector;
}

namespace quillmoor::download {

// How one transfer ended. Done covers a file found complete on disk.
enum class Outcome { done, network_failed, open_failed, write_failed };

// The text the user is shown for a failed transfer ("网络错误", ...); empty for done.
std::string_view failure_text(Outcome outcome);

// How one transfer ended, and for a failure what happened.
struct Transferred {
  Outcome outcome = Outcome::done;
  // For a failure: the file's local path in quoted form (its address when it has none), ": ", and
  // what happened to it, as the line after the outcome tells it.
  std::string cause{};
};

// Fetches the file at `file_address` into the save directory `save`, every local path resolved
// beneath it, through clients of `connector`, showing `prefix` on its progress line; the file's
// revision is recorded in `records`. A client that cannot be made stops the run. `save` and
// `records` outlive the call.
boost::asio::awaitable<Result<Transferred>> download_file(http::Connector& connector, url::Url file_address,
                                                          const SaveDir& save, Records& records, std::string prefix);

}  // namespace quillmoor::download
