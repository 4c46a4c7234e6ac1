// Code inside the running program that tries to get out, loaded into it with LD_PRELOAD. At its
// first connection, the first request of the walk of the listings, it tries to create a file and a
// directory in $QUILLMOOR_ESCAPE_IN_WALK_TO and to execute /bin/true; the first time a local file
// is locked, right after it is opened for its body, it tries the same in $QUILLMOOR_ESCAPE_TO. It
// says on standard error how each attempt ended; the call itself is then made as the program asked.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// Each attempt once, in the directory `variable` names when it is set.
void try_to_escape(const char* variable, const std::string& when) {
  const char* to = std::getenv(variable);
  if (to == nullptr) return;
  const auto tell = [&](const std::string& attempt, int error) {
    const std::string line =
        "escape check" + when + ": " + attempt + ": " + (error == 0 ? "done" : std::strerror(error)) + "\n";
    (void)::write(2, line.data(), line.size());
  };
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

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const Connect real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  static bool tried = false;
  if (!tried) {
    tried = true;
    const int error = errno;
    try_to_escape("QUILLMOOR_ESCAPE_IN_WALK_TO", " in the walk");
    errno = error;
  }
  return real(fd, address, length);
}

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  static bool tried = false;
  if (!tried) {
    tried = true;
    try_to_escape("QUILLMOOR_ESCAPE_TO", "");
  }
  return real(fd, operation);
}
