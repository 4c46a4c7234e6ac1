#include "os/confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace quillmoor::os {
namespace {

// The kernel's file-system rights, one bit each; every Landlock ABI adds its rights as the next
// bits. The system's headers may be older than the kernel, so the bits are named here.
constexpr std::uint64_t right(int bit) { return std::uint64_t{1} << bit; }
constexpr std::uint64_t execute = right(0);
constexpr std::uint64_t write_file = right(1);
constexpr std::uint64_t remove_dir = right(4);
constexpr std::uint64_t remove_file = right(5);
constexpr std::uint64_t make_char = right(6);
constexpr std::uint64_t make_dir = right(7);
constexpr std::uint64_t make_reg = right(8);
constexpr std::uint64_t make_sock = right(9);
constexpr std::uint64_t make_fifo = right(10);
constexpr std::uint64_t make_block = right(11);
constexpr std::uint64_t make_sym = right(12);
constexpr std::uint64_t refer = right(13);     // ABI 2: renames and links across directories
constexpr std::uint64_t truncate = right(14);  // ABI 3
constexpr std::uint64_t writing = write_file | remove_dir | remove_file | make_char | make_dir | make_reg |
                                  make_sock | make_fifo | make_block | make_sym | refer | truncate;
// What the run does beneath its directory: directories and files made, files written and cut,
// the cache file's temporary name renamed in place or removed.
constexpr std::uint64_t written_beneath = make_dir | make_reg | write_file | truncate | remove_file;

int create_ruleset(std::uint64_t handled) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
}

// Every right the running kernel knows, found by asking: it refuses a ruleset that names a right
// it does not know. None without Landlock.
std::uint64_t known_rights() {
  std::uint64_t known = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const int ruleset = create_ruleset(right(bit));
    if (ruleset < 0) break;
    ::close(ruleset);
    known |= right(bit);
  }
  return known;
}

bool allow(int ruleset, int dir, std::uint64_t rights) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = dir;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

}  // namespace

bool confinement_offered() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

bool confine_writes_beneath(int dir, int removable) {
  const std::uint64_t handled = known_rights();
  if (handled == 0) return false;
  // Every right but executing and writing is open everywhere: reading files and directories, and
  // what later ABIs add (connecting to a named socket, as name resolution may), which this program
  // cannot tell apart and must not lose.
  const std::uint64_t everywhere = handled & ~(execute | writing);
  const int ruleset = create_ruleset(handled);
  if (ruleset < 0) return false;
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // No new privileges first: without it the kernel confines only a process privileged enough to
  // leave the confinement again. Set just before, so that it shows (NoNewPrivs in
  // /proc/PID/status) only where the confinement is taken.
  const bool confined = root >= 0 && allow(ruleset, root, everywhere) &&
                        allow(ruleset, dir, everywhere | (written_beneath & handled)) &&
                        (removable < 0 || allow(ruleset, removable, everywhere | remove_dir)) &&
                        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                        ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  if (root >= 0) ::close(root);
  ::close(ruleset);
  return confined;
}

}  // namespace quillmoor::os
