#pragma once
// A file written under an unpredictable temporary name beside its final path and renamed into
// place, so that nobody sees it half written and a link planted in a shared directory cannot
// redirect the write.
#include <unistd.h>

#include <boost/system/result.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace quillmoor::download {

// Creates `path` as a new file for writing: never one that exists already, and never through a
// symbolic link, dangling or not. Gives the descriptor, or the system's error.
boost::system::result<int> create_new(const std::string& path);

// Flushes a descriptor's file to disk: 0, or -1 with errno set.
using Sync = std::function<int(int fd)>;

class TemporaryFile {
 public:
  // A new file named `final_path` + ".tmp." + six random characters. Until it is committed or
  // dropped, every catchable signal that ends the process by default (SIGHUP, SIGINT, SIGQUIT,
  // SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM) removes it before the process ends. One at a time.
  static boost::system::result<TemporaryFile> create(const std::string& final_path);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  // Removes the file unless it was committed.
  ~TemporaryFile();

  const std::string& path() const { return path_; }
  boost::system::result<void> write(std::string_view bytes);
  // Flushes the file to disk with `sync`, closes it and renames it to the final path; when any
  // step fails the file stays temporary, and the destructor removes it.
  boost::system::result<void> commit(const Sync& sync = ::fsync);

 private:
  TemporaryFile(std::string final_path, std::string path, int fd);
  void drop();

  std::string final_path_;
  std::string path_;
  int fd_ = -1;
  bool owner_ = false;  // still answerable for the file and the signal handlers
};

}  // namespace quillmoor::download
