#include "download/index_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "download/diagnostic.h"
#include "download/digest.h"
#include "download/index.h"
#include "os/descriptor.h"
#include "download/status.h"
#include "download/temporary_file.h"
#include "text/quoted.h"

namespace quillmoor::download {
namespace {

Result<FileList> read_cache_file(const std::string& path, std::size_t record_bytes) {
  auto opened = os::open_regular_file(path, O_RDONLY);
  if (!opened) {
    std::string why = opened.error() == os::not_regular_file ? "not a regular file" : opened.error().message();
    return Stop{"读取缓存文件失败", cache_unreadable(path, why)};
  }
  os::Descriptor file{*opened};
  auto read = read_cache_fd(file.get(), record_bytes);
  // Another user may have put it there: its records are not read past what a walk could give.
  if (!read && read.error().over_bound) return Stop{"读取缓存文件失败", cache_too_large(path, record_bytes)};
  if (!read) return Stop{"读取缓存文件失败", cache_unreadable(path, read.error().message())};
  return std::move(*read);
}

// Writes under a temporary name beside the cache file and renames it into place, so a failed or
// interrupted write never leaves a partial cache file that would stop every later run. The
// temporary name cannot be guessed and is never opened through a link: the save directory may be
// shared with others. Both names are reached beneath the save directory's descriptor; `path` is
// the cache file's as the user is told it.
Result<void> write_cache_file(const os::Directory& save, const std::string& name, const std::string& path,
                              const FileList& files) {
  auto temporary = TemporaryFile::create(save, name, path);
  if (!temporary) return Stop{"写入缓存文件失败", path + ": " + temporary.error().message()};
  boost::system::result<void> written;
  write_cache_document(files, [&](std::string_view piece) { return bool(written = temporary->write(piece)); });
  if (!written) return Stop{"写入缓存文件失败", temporary->path() + ": " + written.error().message()};
  if (auto committed = temporary->commit(); !committed)
    return Stop{"写入缓存文件失败", path + ": " + committed.error().message()};
  return {};
}

Result<void> ensure_save_dir(const std::string& save_dir) {
  struct stat status;
  // An empty save directory is the working directory: nothing to create.
  if (save_dir.empty() || ::stat(save_dir.c_str(), &status) == 0) return {};
  std::error_code error;
  std::filesystem::create_directories(save_dir, error);
  if (error) return Stop{"创建保存目录失败", save_dir + ": " + error.message()};
  return {};
}

}  // namespace

std::string cache_name(std::string_view address) { return md5_hex(address) + "-index.cache"; }

std::string cache_path(std::string_view save_dir, std::string_view address) {
  return (std::filesystem::path(save_dir) / cache_name(address)).string();
}

boost::asio::awaitable<Result<FileList>> index_cache(std::string address, SaveDir& save, FetchListing fetch,
                                                     WalkLimits limits) {
  const std::string& save_dir = save.path();
  std::string path = cache_path(save_dir, address);
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    auto files = read_cache_file(path, limits.record_bytes);
    if (files) {
      print_line("从缓存文件下载");
      // The list is never refreshed: files added to the hub since would never arrive, unnoticed.
      print_note(text::quoted(path) + " holds the file list of an earlier run and is never refreshed; "
                 "delete it to fetch the listings again");
    }
    co_return files;
  }

  FileList files;
  if (auto walked = co_await get_index(address, files, std::move(fetch), limits); !walked) co_return walked.error();
  if (!files.empty()) {
    if (auto made = ensure_save_dir(save_dir); !made) co_return made.error();
    if (auto opened = save.open(); !opened)
      co_return Stop{"写入缓存文件失败", save_dir + ": " + opened.error().message()};
    if (auto written = write_cache_file(*save.directory(), cache_name(address), path, files); !written)
      co_return written.error();
  }
  co_return files;
}

}  // namespace quillmoor::download
