#pragma once
// A file written under an unpredictable temporary name beside its final path and renamed into
// place, so that nobody sees it half written and a link planted in a shared directory cannot
// redirect the write.
#include <unistd.h>

#include <boost/system/result.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "os/directory.h"

namespace quillmoor::download {

// Creates `name` in `dir` as a new file for writing: never one that exists already, and never
// through a symbolic link, dangling or not. Gives the descriptor, or the system's error.
boost::system::result<int> create_new(const os::Directory& dir, const std::string& name);

// Flushes a descriptor's file to disk: 0, or -1 with errno set.
using Sync = std::function<int(int fd)>;

class TemporaryFile {
 public:
  // A new file in `dir` named `final_name` + ".tmp." + six random characters; `shown` is the final
  // name's path as the user is told it. Until it is committed or dropped, every catchable signal
  // that ends the process by default (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2,
  // SIGALRM) removes it before the process ends. One at a time; `dir` must outlive it.
  static boost::system::result<TemporaryFile> create(const os::Directory& dir, const std::string& final_name,
                                                     const std::string& shown);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  // Removes the file unless it was committed.
  ~TemporaryFile();

  // The temporary file's path as the user is told it.
  const std::string& path() const { return shown_; }
  boost::system::result<void> write(std::string_view bytes);
  // Its descriptor until it is committed, for a caller that writes through calls of its own.
  int fd() const { return fd_; }
  // Flushes the file to disk with `sync`, closes it and renames it to the final name; when any
  // step fails the file stays temporary, and the destructor removes it.
  boost::system::result<void> commit(const Sync& sync = ::fsync);

 private:
  TemporaryFile(int dir, std::string final_name, std::string name, std::string shown, int fd);
  void drop();

  int dir_ = -1;  // the directory's descriptor, not owned
  std::string final_name_;
  std::string name_;
  std::string shown_;
  int fd_ = -1;
  bool owner_ = false;  // still answerable for the file and the signal handlers
};

}  // namespace quillmoor::download
