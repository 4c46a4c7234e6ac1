#include "download/save_dir.h"

#include <filesystem>
#include <utility>

#include "os/confinement.h"

namespace quillmoor::download {
namespace {

// The nearest directory above `path` that can be opened: where the save directory and its missing
// parents are to be made. None when not even the root or the working directory can be.
std::optional<os::Directory> nearest_existing_parent(const std::string& path) {
  for (std::filesystem::path at(path);;) {
    const std::filesystem::path up = at.parent_path();
    if (auto opened = os::Directory::open(up.empty() ? "." : up.string())) return std::move(*opened);
    if (up.empty() || up == at) return std::nullopt;
    at = up;
  }
}

}  // namespace

SaveDir::SaveDir(std::string path, Confinement confinement, os::Openat2 openat2)
    : path_(std::move(path)), confinement_(confinement), openat2_(openat2) {
  if (open() || confinement_ != Confinement::run) return;
  // Layers only narrow: this one must already allow what the save directory will need, at the one
  // place that exists now.
  if (auto parent = nearest_existing_parent(path_)) os::confine_writes_beneath(parent->fd());
}

boost::system::result<void> SaveDir::open() {
  if (directory_) return {};
  auto opened = os::Directory::open(path_, openat2_);
  if (!opened) {
    open_error_ = opened.error();
    return opened.error();
  }
  directory_.emplace(std::move(*opened));
  open_error_ = {};
  if (confinement_ == Confinement::run) os::confine_writes_beneath(directory_->fd());
  return {};
}

}  // namespace quillmoor::download
