// Test helpers shared by the HTTP client's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"

namespace qn::xnet::testing {

// One gzip member holding plain (best compression).
inline std::string GzipMember(const std::string& plain) {
  std::string packed(compressBound(plain.size()) + 32, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return packed;
}

struct Scripted {
  std::string bytes;   // the whole reply as sent
  bool close = false;  // close the connection after it
  bool greet = false;  // sent as soon as the connection is taken, before any request
};

// Accepts connections on 127.0.0.1 and answers every request read from them with the next
// scripted reply; a connection is closed after a reply marked so, or when the script ends.
class RawServer {
 public:
  explicit RawServer(std::vector<Scripted> script) : script_(script.begin(), script.end()) {
    auto l = qn::base::testing::ListenLoopback(8, port_);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    fd_ = l.value_or(-1);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_++;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string in;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!script_.empty() && script_.front().greet) {
        Scripted hello = script_.front();
        script_.pop_front();
        l.unlock();
        if (::send(c, hello.bytes.data(), hello.bytes.size(), MSG_NOSIGNAL) < 0 || hello.close)
          return;
      }
    }
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4);  // the tests send no request bodies
      Scripted next;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (script_.empty()) return;
        next = script_.front();
        script_.pop_front();
      }
      if (::send(c, next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL) < 0) return;
      if (next.close) return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::deque<Scripted> script_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace qn::xnet::testing
