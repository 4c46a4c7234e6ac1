#include "download/index_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "download/diagnostic.h"
#include "download/index.h"
#include "download/status.h"

namespace quillmoor::download {
namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<FileList> read_cache_file(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Stop{"读取缓存文件失败", cache_unreadable(path, errno_text(errno))};
  auto read = read_cache_fd(file.fd);
  if (!read) return Stop{"读取缓存文件失败", cache_unreadable(path, read.error().message())};
  return std::move(*read);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes under a temporary name beside the cache file and renames it into place, so a failed or
// interrupted write never leaves a partial cache file that would stop every later run.
Result<void> write_cache_file(const std::string& path, const FileList& files) {
  std::string temporary = path + ".tmp." + std::to_string(::getpid());
  int error = 0;
  {
    Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return Stop{"写入缓存文件失败", temporary + ": " + errno_text(errno)};
    if (!write_all(file.fd, cache_document(files)) || ::fsync(file.fd) != 0) error = errno;
    if (::close(file.fd) != 0 && error == 0) error = errno;
    file.fd = -1;
  }
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return Stop{"写入缓存文件失败", path + ": " + errno_text(error)};
  }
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

std::string cache_name(std::string_view address) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(address.data(), address.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  name.reserve(length * 2 + 12);
  for (unsigned int i = 0; i < length; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 0xf];
  }
  return name + "-index.cache";
}

std::string cache_path(std::string_view save_dir, std::string_view address) {
  return (std::filesystem::path(save_dir) / cache_name(address)).string();
}

boost::asio::awaitable<Result<FileList>> index_cache(std::string address, std::string save_dir,
                                                     FetchListing fetch) {
  std::string path = cache_path(save_dir, address);
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    auto files = read_cache_file(path);
    if (files) print_line("从缓存文件下载");
    co_return files;
  }

  FileList files;
  if (auto walked = co_await get_index(address, files, std::move(fetch)); !walked) co_return walked.error();
  if (!files.empty()) {
    if (auto made = ensure_save_dir(save_dir); !made) co_return made.error();
    if (auto written = write_cache_file(path, files); !written) co_return written.error();
  }
  co_return files;
}

}  // namespace quillmoor::download
