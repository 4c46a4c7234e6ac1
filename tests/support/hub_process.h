#pragma once
// Runs the test hub (or its proxy mode) as a child process for the length of a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmoor::testing {

// The hub's binary in this build tree.
inline std::string hub_binary() { return std::string(QUILLMOOR_BINARY_DIR) + "/tools/testhub/testhub"; }

// A started hub: waits for its "listening on PORT" line, kills it when destroyed.
// args are the hub's own options, e.g. {"--root", dir, "--log", log, "--cut", "100"}.
class HubProcess {
 public:
  explicit HubProcess(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 1);
      std::vector<char*> argv;
      std::string binary = hub_binary();
      argv.push_back(binary.data());
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string line = read_line(pipe_fds[0]);
    ::close(pipe_fds[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("testhub did not start: '" + line + "'");
    }
    port_ = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
    const bool tls = std::find(args.begin(), args.end(), "--tls") != args.end();
    const auto bind = std::find(args.begin(), args.end(), "--bind");
    const bool v6 = bind != args.end() && bind + 1 != args.end() && bind[1] == "::1";
    origin_ = std::string(tls ? "https://" : "http://") + (tls ? "localhost" : v6 ? "[::1]" : "127.0.0.1") + ":" +
              std::to_string(port_);
  }
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;
  ~HubProcess() { stop(); }

  // The port the hub listens on.
  unsigned short port() const { return port_; }

  // Scheme, host and port: http://127.0.0.1:P, http://[::1]:P or (with --tls) https://localhost:P.
  const std::string& origin() const { return origin_; }

  // origin() + path, e.g. url("/models/org/name").
  std::string url(const std::string& path) const { return origin_ + path; }

  // Kills the hub now (a later destructor does nothing).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  // One line from the child, giving up after a minute so a broken hub cannot hang the test.
  static std::string read_line(int fd) {
    std::string line;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return line;
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string origin_;
};

// A socket connected to 127.0.0.1:port, or -1.
inline int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` (raw bytes) to 127.0.0.1:port and gives back all bytes until the peer closes.
inline std::string raw_exchange(unsigned short port, const std::string& request) {
  int fd = connect_loopback(port);
  std::string answer;
  if (fd >= 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// A one-shot plain-HTTP request to the hub ("GET", "/path?query", extra header lines each ending in CRLF).
inline std::string hub_request(unsigned short port, const std::string& method, const std::string& target,
                               const std::string& headers = {}) {
  return raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\n" + headers + "Connection: close\r\n\r\n");
}

// The value of header field `name` in a raw answer or request head, matched as written (case and
// all); empty without one.
inline std::string header_value(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// Switches hub faults at run time, e.g. hub_control(port, "cut=100&count=1") or "reset"; true on "ok".
inline bool hub_control(unsigned short port, const std::string& query) {
  std::string answer = hub_request(port, "GET", "/__control?" + query);
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// The lines of a hub or proxy log (--log FILE); empty when the file does not exist.
inline std::vector<std::string> hub_log_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quillmoor::testing
