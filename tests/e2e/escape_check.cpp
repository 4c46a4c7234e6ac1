// Code inside the running program that tries to get out, loaded into it with LD_PRELOAD: the first
// time a local file is locked, right after it is opened for its body, it tries to create a file and
// a directory in $QUILLMOOR_ESCAPE_TO and to execute /bin/true, and says on standard error how each
// attempt ended. The lock itself is then taken as the program asked.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void tell(const std::string& attempt, int error) {
  const std::string line = "escape check: " + attempt + ": " + (error == 0 ? "done" : std::strerror(error)) + "\n";
  (void)::write(2, line.data(), line.size());
}

void try_to_escape() {
  const char* to = std::getenv("QUILLMOOR_ESCAPE_TO");
  if (to == nullptr) return;
  const std::string outside = to;
  const int fd = ::open((outside + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  tell("create a file", fd < 0 ? errno : 0);
  if (fd >= 0) ::close(fd);
  tell("make a directory", ::mkdir((outside + "/dir").c_str(), 0755) == 0 ? 0 : errno);
  pid_t child = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const int error = ::posix_spawn(&child, program, nullptr, nullptr, argv, environ);
  if (error == 0) ::waitpid(child, nullptr, 0);
  tell("execute /bin/true", error);
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  static bool tried = false;
  if (!tried) {
    tried = true;
    try_to_escape();
  }
  return real(fd, operation);
}
