// A scanner daemon stand-in for the antivirus tests: a listener on a UNIX socket or a loopback
// TCP port that hands each connection to the test's function on a thread of its own.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// A folder of its own under /tmp, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qmav-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // Entries of the folder, "." and ".." left out.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

#include <dirent.h>

inline std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> out;
  if (DIR *d = ::opendir(path_.c_str())) {
    while (dirent *e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Reads exactly n bytes, each wait at most ms; false on end, error or time-out.
inline bool read_exact(int fd, std::size_t n, std::string *out, int ms = 5000) {
  out->clear();
  while (out->size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// Reads up to and including the byte `end`; false on end, error or time-out.
inline bool read_through(int fd, char end, std::string *out, int ms = 5000) {
  out->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return false;
    out->push_back(c);
    if (c == end) return true;
  }
}

// The file's permission bits, or -1 when it does not exist.
inline int file_mode(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline std::string file_text(const std::string &path) {
  std::string out;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

class AvPeer {
 public:
  // serve(fd, index): one connection, index from 0; the peer closes fd when it returns.
  using Serve = std::function<void(int fd, int index)>;

  // On a loopback TCP port when unix_path is empty, else on that UNIX socket.
  explicit AvPeer(Serve serve, std::string unix_path = "")
      : serve_(std::move(serve)), path_(std::move(unix_path)) {
    if (path_.empty()) {
      listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
      ::unlink(path_.c_str());
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    EXPECT_EQ(::listen(listener_, 16), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~AvPeer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread &t : handlers_) t.join();
    ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  AvPeer(const AvPeer &) = delete;
  AvPeer &operator=(const AvPeer &) = delete;

  int port() const { return port_; }
  const std::string &path() const { return path_; }
  int connections() const { return connections_; }
  bool stopping() const { return stop_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = connections_++;
      handlers_.emplace_back([this, fd, index] {
        serve_(fd, index);
        ::close(fd);
      });
    }
  }

  Serve serve_;
  std::string path_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
};
