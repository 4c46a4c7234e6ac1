#include "download/temporary_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/descriptor.h"
#include "os/ending_signals.h"
#include "os/random.h"

namespace quillmoor::download {
namespace {

boost::system::error_code system_error(int error) { return {error, boost::system::generic_category()}; }

// Six characters nobody can guess in advance, from the kernel's random source.
std::string random_suffix() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (!os::random_bytes(bytes)) {
    // Only a name clash is at stake here, never the write's safety: create_new() sees to that.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 16);
    for (auto& b : bytes) b = static_cast<unsigned char>(mix >>= 5);
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += alphabet[b % (sizeof alphabet - 1)];
  return suffix;
}

}  // namespace

boost::system::result<int> create_new(const os::Directory& dir, const std::string& name) {
  // O_EXCL fails on any name that exists, a link included; O_NOFOLLOW says the same again for
  // links, in case the flags are ever loosened.
  auto fd = dir.open_beneath(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return fd.error().error;
  return *fd;
}

boost::system::result<TemporaryFile> TemporaryFile::create(const os::Directory& dir, const std::string& final_name,
                                                           const std::string& shown) {
  // The handlers come first: a signal between the creation and the arming leaves at most a file
  // the handler did not know of yet, never a name it removes without having made it.
  os::catch_ending_signals();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix = ".tmp." + random_suffix();
    std::string name = final_name + suffix;
    auto fd = create_new(dir, name);
    if (!fd && fd.error() == boost::system::errc::file_exists) continue;
    if (!fd) {
      os::release_ending_signals();
      return fd.error();
    }
    os::remove_on_ending_signal(dir.fd(), name);
    return TemporaryFile(dir.fd(), final_name, std::move(name), shown + suffix, *fd);
  }
  os::release_ending_signals();
  return system_error(EEXIST);
}

TemporaryFile::TemporaryFile(int dir, std::string final_name, std::string name, std::string shown, int fd)
    : dir_(dir),
      final_name_(std::move(final_name)),
      name_(std::move(name)),
      shown_(std::move(shown)),
      fd_(fd),
      owner_(true) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : dir_(other.dir_),
      final_name_(std::move(other.final_name_)),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      fd_(std::exchange(other.fd_, -1)),
      owner_(std::exchange(other.owner_, false)) {}

TemporaryFile::~TemporaryFile() {
  if (!owner_) return;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlinkat(dir_, name_.c_str(), 0);
  drop();  // the handlers stay until the file is gone
}

void TemporaryFile::drop() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  os::release_ending_signals();
  owner_ = false;
}

boost::system::result<void> TemporaryFile::write(std::string_view bytes) { return os::write_all(fd_, bytes); }

boost::system::result<void> TemporaryFile::commit(const Sync& sync) {
  int error = sync(fd_) == 0 ? 0 : errno;
  if (::close(std::exchange(fd_, -1)) != 0 && error == 0) error = errno;
  // Both names are single components of the one directory: nothing is resolved on the way.
  if (error == 0 && ::renameat(dir_, name_.c_str(), dir_, final_name_.c_str()) != 0) error = errno;
  if (error != 0) return system_error(error);  // the destructor removes the file
  // Disarmed only after the rename, so that no signal in between leaves the file behind.
  drop();
  return {};
}

}  // namespace quillmoor::download
