#pragma once
// One listed file brought to disk: skipped when complete, continued when partial.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace quillmoor::download {

// The failure texts of a transfer, shown to the user as they are.
inline constexpr std::string_view network_failed = "网络错误";
inline constexpr std::string_view open_failed = "打开文件失败";
inline constexpr std::string_view write_failed = "文件写入失败";

// Fetches the file at `file_address` into `save_dir`, showing `prefix` on its progress line.
// None on success (complete, or already complete on disk), else one of the failure texts.
boost::asio::awaitable<std::optional<std::string>> download_file(url::Url file_address,
                                                                 std::string save_dir,
                                                                 std::string prefix);

}  // namespace quillmoor::download
