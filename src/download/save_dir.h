#pragma once
// The save directory of a run: the path text the user gave, and, once the directory exists, the
// descriptor beneath which the kernel resolves every local path of the run.
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>

#include "os/directory.h"

namespace quillmoor::download {

class SaveDir {
 public:
  // Whether the process confines itself to the save directory as the run goes (the run does), or
  // is left as it is.
  enum class Confinement { none, run };

  // The save directory at `path` ("" is the working directory), opened now when it exists. With
  // Confinement::run the process is confined at once: to writing beneath the directory when it
  // exists, else beneath its nearest existing parent, where it is to be made; and beneath the
  // directory itself once open() opens it. Its paths are resolved through `openat2`.
  explicit SaveDir(std::string path, Confinement confinement = Confinement::none,
                   os::Openat2 openat2 = os::kernel_openat2);

  const std::string& path() const { return path_; }

  // Opens the directory unless it is open: the system's error when there is none at its path.
  boost::system::result<void> open();

  // The open directory; none while it is not open, and then why.
  const os::Directory* directory() const { return directory_ ? &*directory_ : nullptr; }
  const boost::system::error_code& open_error() const { return open_error_; }

 private:
  std::string path_;
  Confinement confinement_;
  os::Openat2 openat2_;
  std::optional<os::Directory> directory_;
  boost::system::error_code open_error_;
};

}  // namespace quillmoor::download
