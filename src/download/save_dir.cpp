#include "download/save_dir.h"

#include <filesystem>
#include <utility>

#include "os/confinement.h"
#include "os/fatal.h"

namespace quillmoor::download {
namespace {

// The nearest directory above a save directory that does not exist, and the part of the save
// directory's path below it: where the directory and its missing parents are to be made.
struct Parent {
  os::Directory dir;
  std::string missing;
};

// None when not even the root or the working directory can be opened.
std::optional<Parent> nearest_existing_parent(const std::string& path) {
  std::string missing;
  for (std::filesystem::path at(path);;) {
    const std::filesystem::path up = at.parent_path();
    if (const std::string name = at.filename().string(); !name.empty())
      missing = missing.empty() ? name : name + "/" + missing;
    if (auto opened = os::Directory::open(up.empty() ? "." : up.string()))
      return Parent{std::move(*opened), std::move(missing)};
    if (up.empty() || up == at) return std::nullopt;
    at = up;
  }
}

}  // namespace

SaveDir::SaveDir(std::string path, Confinement confinement, os::Openat2 openat2)
    : path_(std::move(path)), confinement_(confinement), openat2_(openat2) {
  if (open() || confinement_ != Confinement::run) return;
  auto parent = nearest_existing_parent(path_);
  if (!parent) return;
  // Layers only narrow: one taken before the directory exists must already allow, beneath its
  // parent, everything the directory will need. Made now, the directory needs nothing beside it
  // but taking back what was made.
  if (os::confinement_offered() && make_ahead(parent->dir, parent->missing)) return;
  os::confine_writes_beneath(parent->dir.fd());
}

SaveDir::~SaveDir() {
  if (made_.empty()) return;
  os::remove_on_fatal_stop(nullptr);
  os::remove_if_empty(made_);
}

bool SaveDir::make_ahead(const os::Directory& parent, const std::string& missing) {
  if (parent.make_directories(missing, &made_)) {
    os::remove_on_fatal_stop(&made_);
    if (open()) return true;
    os::remove_on_fatal_stop(nullptr);
  }
  os::remove_if_empty(made_);
  made_.clear();
  return false;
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
  // What was made ahead of need is taken back beneath the parent it was made in.
  if (confinement_ == Confinement::run)
    os::confine_writes_beneath(directory_->fd(), made_.empty() ? -1 : made_.front().parent.fd());
  return {};
}

}  // namespace quillmoor::download
