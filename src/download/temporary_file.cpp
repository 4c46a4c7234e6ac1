#include "download/temporary_file.h"

#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

#include "os/descriptor.h"
#include "os/random.h"

namespace quillmoor::download {
namespace {

boost::system::error_code system_error(int error) { return {error, boost::system::generic_category()}; }

// The name the signal handler removes, written only while `armed` is false. The handler may run on
// any thread: the flag orders the name's bytes before it, and being lock-free it is safe to read
// in a handler.
char doomed[PATH_MAX];
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Every signal whose default action ends the process and that can be caught: a dropped ssh
// session (SIGHUP), Ctrl-\ (SIGQUIT), a closed output pipe (SIGPIPE), kill's usual choices.
constexpr int removing_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
struct sigaction previous[std::size(removing_signals)];
bool installed[std::size(removing_signals)];

extern "C" void remove_and_end(int signal) {
  // Only async-signal-safe calls here. SA_RESETHAND has restored the default action, so the signal
  // raised again ends the process as it would have without this handler, once the handler returns.
  if (armed.load(std::memory_order_acquire)) ::unlink(doomed);
  ::raise(signal);
}

void install_handlers() {
  for (std::size_t i = 0; i < std::size(removing_signals); ++i) {
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    installed[i] = ::sigaction(removing_signals[i], &action, &previous[i]) == 0;
    // A signal the user told the program to ignore stays ignored.
    if (installed[i] && previous[i].sa_handler == SIG_IGN) {
      ::sigaction(removing_signals[i], &previous[i], nullptr);
      installed[i] = false;
    }
  }
}

void restore_handlers() {
  armed.store(false, std::memory_order_release);
  for (std::size_t i = 0; i < std::size(removing_signals); ++i)
    if (std::exchange(installed[i], false)) ::sigaction(removing_signals[i], &previous[i], nullptr);
}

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

boost::system::result<int> create_new(const std::string& path) {
  // O_EXCL fails on any name that exists, a link included; O_NOFOLLOW says the same again for
  // links, in case the flags are ever loosened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return system_error(errno);
  return fd;
}

boost::system::result<TemporaryFile> TemporaryFile::create(const std::string& final_path) {
  // The handlers come first: a signal between the creation and the arming leaves at most a file
  // the handler did not know of yet, never a name it removes without having made it.
  install_handlers();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = final_path + ".tmp." + random_suffix();
    auto fd = create_new(path);
    if (!fd && fd.error() == boost::system::errc::file_exists) continue;
    if (!fd) {
      restore_handlers();
      return fd.error();
    }
    if (path.size() < sizeof doomed) {
      std::memcpy(doomed, path.c_str(), path.size() + 1);
      armed.store(true, std::memory_order_release);
    }
    return TemporaryFile(final_path, std::move(path), *fd);
  }
  restore_handlers();
  return system_error(EEXIST);
}

TemporaryFile::TemporaryFile(std::string final_path, std::string path, int fd)
    : final_path_(std::move(final_path)), path_(std::move(path)), fd_(fd), owner_(true) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      owner_(std::exchange(other.owner_, false)) {}

TemporaryFile::~TemporaryFile() {
  if (!owner_) return;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(path_.c_str());
  drop();  // the handlers stay until the file is gone
}

void TemporaryFile::drop() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  restore_handlers();
  owner_ = false;
}

boost::system::result<void> TemporaryFile::write(std::string_view bytes) { return os::write_all(fd_, bytes); }

boost::system::result<void> TemporaryFile::commit(const Sync& sync) {
  int error = sync(fd_) == 0 ? 0 : errno;
  if (::close(std::exchange(fd_, -1)) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(path_.c_str(), final_path_.c_str()) != 0) error = errno;
  if (error != 0) return system_error(error);  // the destructor removes the file
  // Disarmed only after the rename, so that no signal in between leaves the file behind.
  drop();
  return {};
}

}  // namespace quillmoor::download
