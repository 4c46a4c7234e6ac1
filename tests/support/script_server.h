#pragma once
// A loopback server for client tests: records every request head it receives, byte for byte, and
// answers each with scripted raw bytes. Serves each connection on a thread of its own, as a real
// server would (a client may hold a connection open, unused, beside another); optionally speaks TLS.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::http::testing {

struct Reply {
  std::string bytes;   // sent as they are
  bool close = true;   // close the connection after sending; otherwise read the next request
  bool start_tls = false;  // with a plain-first server: TLS from here on (a proxy's tunnel)
  // Runs once the bytes are sent, before the connection goes on: the client meanwhile waits for
  // more, as behind a stalled link.
  std::function<void()> stall{};
};

// Receives the request head (up to and including the empty line) and the request's number (from 0).
using Script = std::function<Reply(const std::string& head, int index)>;

struct TlsFiles {
  std::string cert;  // PEM chain
  std::string key;
};

class ScriptServer {
 public:
  // With `plain_first`, connections start in plain text and turn to TLS after a start_tls reply.
  explicit ScriptServer(Script script, std::optional<TlsFiles> tls = std::nullopt, bool ipv6 = false,
                        bool plain_first = false);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://localhost:PORT" (or the [::1] form).
  std::string base() const;
  // Request heads received so far, in order.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  int connections() const { return connections_; }
  // For each request received, in order, the number of the connection it came on (from 0).
  std::vector<int> request_connections() const;
  // Connections that ended without carrying a request, the client having closed them.
  int closed_unused() const { return closed_unused_; }
  // TLS handshakes that resumed an earlier session.
  int resumed() const { return resumed_; }
  void set_script(Script script);
  // Closes `count` connections that have not carried a request: those waiting now, then the next
  // ones accepted: a server that gives up on connections left waiting. Counted by hung_up().
  void hang_up(int count);
  int hung_up() const { return hung_up_; }
  // From now on, connections are accepted and then left alone: no handshake, no answer.
  void stall_new_connections() { stall_ = true; }
  // TLS handshakes completed.
  int handshakes() const { return handshakes_; }

 private:
  struct Impl;
  void serve();
  struct Conversation;
  void converse_on(std::shared_ptr<Conversation> conversation);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  bool ipv6_ = false;
  bool plain_first_ = false;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_unused_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> hung_up_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<bool> stall_{false};
  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> requests_;
  std::vector<int> request_connections_;
  std::thread thread_;
};

// Directory holding the test certificates (made once per build tree).
std::string test_cert_dir();

}  // namespace quillmoor::http::testing
