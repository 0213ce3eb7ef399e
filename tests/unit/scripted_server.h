// A scripted HTTP server on a loopback port for the tests of the proxy's server side: each
// request (its head, with a body announced by Content-Length) gets the step its script gives.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil.h"

inline bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// What the server does with one request head it read.
struct Step {
  std::string reply;           // sent, then the connection stays open for the next head
  bool close_after = false;    // close once the reply is sent
  bool close_instead = false;  // close without a reply
  bool silent = false;         // never answer; keep the connection open
  int delay_ms = 0;            // before the reply
};

// Accepts connections on a loopback port; the h-th head of connection c gets script(c, h).
// Request bodies announced with Content-Length are read with their head.
class ScriptedServer {
 public:
  using Script = std::function<Step(int connection, int head)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread &t : handlers_) t.join();
    ::close(listener_);
  }

  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;
  int port() const { return port_; }
  std::string url(const std::string &path = "/dir/doc.xml") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  // Every head (with its body) received, with the index of its connection.
  std::vector<std::pair<int, std::string>> heads() {
    std::lock_guard g(lock_);
    return heads_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      if (!readable_within(listener_, 50)) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = connections_++;
      handlers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  // One head and its body, or "" when the peer ended or the server stops.
  std::string next_request(int fd, std::string &pending) {
    for (;;) {
      std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t total = end + 4;
        std::size_t cl = pending.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) total += std::stoul(pending.substr(cl + 16));
        if (pending.size() >= total) {
          std::string request = pending.substr(0, total);
          pending.erase(0, total);
          return request;
        }
      }
      if (stop_) return "";
      if (!readable_within(fd, 50)) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve(int fd, int index) {
    std::string pending;
    for (int head = 0;; ++head) {
      std::string request = next_request(fd, pending);
      if (request.empty()) break;
      {
        std::lock_guard g(lock_);
        heads_.emplace_back(index, request);
      }
      Step step = script_(index, head);
      if (step.close_instead) break;
      if (step.silent) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      if (step.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
      send_all(fd, step.reply);
      if (step.close_after) break;
    }
    ::close(fd);
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  std::mutex lock_;
  std::vector<std::pair<int, std::string>> heads_;
};
