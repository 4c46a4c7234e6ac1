#pragma once
// The save directory of a run: the path text the user gave, and, once the directory exists, the
// descriptor beneath which the kernel resolves every local path of the run.
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <vector>

#include "os/directory.h"

namespace quillmoor::download {

class SaveDir {
 public:
  // Whether the process confines itself to the save directory as the run goes (the run does), or
  // is left as it is.
  enum class Confinement { none, run };

  // The save directory at `path` ("" is the working directory), opened now when it exists. With
  // Confinement::run the process is confined at once to writing beneath the directory. One that
  // does not exist yet is made now, with its missing parents, where the kernel can confine: a walk
  // of a hostile hub's listings is then never run with the right to write beside it. Where it
  // cannot be made now, or the kernel cannot confine, it is made later (open() then opens it), and
  // the confinement until then is writing beneath its nearest existing parent. Its paths are
  // resolved through `openat2`.
  explicit SaveDir(std::string path, Confinement confinement = Confinement::none,
                   os::Openat2 openat2 = os::kernel_openat2);
  // Takes back the directories made ahead of need that are still empty: a run that wrote nothing
  // leaves no trace. So does a fatal stop while it lives.
  ~SaveDir();
  SaveDir(const SaveDir&) = delete;
  SaveDir& operator=(const SaveDir&) = delete;

  const std::string& path() const { return path_; }

  // Opens the directory unless it is open: the system's error when there is none at its path.
  boost::system::result<void> open();

  // The open directory; none while it is not open, and then why.
  const os::Directory* directory() const { return directory_ ? &*directory_ : nullptr; }
  const boost::system::error_code& open_error() const { return open_error_; }

 private:
  bool make_ahead(const os::Directory& parent, const std::string& missing);

  std::string path_;
  Confinement confinement_;
  os::Openat2 openat2_;
  std::optional<os::Directory> directory_;
  boost::system::error_code open_error_;
  std::vector<os::MadeDirectory> made_;  // made ahead of need, top down
};

}  // namespace quillmoor::download
