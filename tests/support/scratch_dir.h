#pragma once
// A fresh directory of one test's own under the system's temporary directory, removed with
// everything in it when the owner goes. Declare it before members that use the directory (a hub
// serving from it, open files), so that they are gone first.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillmoor::testing {

class ScratchDir {
 public:
  // The directory's name is `prefix` and six random characters. Failing to make it throws, so the
  // test fails at once instead of writing somewhere unexpected.
  explicit ScratchDir(const std::string& prefix) {
    const std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    std::string name = pattern;  // mkdtemp fills in the X's, even when it fails
    if (::mkdtemp(name.data()) == nullptr) {
      const int error = errno;
      throw std::runtime_error("cannot make a scratch directory from \"" + pattern + "\": " + std::strerror(error));
    }
    path_ = name;
  }
  // A leftover directory must not hide the test's own outcome: say so and carry on.
  ~ScratchDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) std::cerr << "scratch directory " << path_ << " not removed: " << error.message() << '\n';
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmoor::testing
