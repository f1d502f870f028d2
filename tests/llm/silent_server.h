/*
 * Lets tests meet a model server that hangs. The constructor opens the listening socket and a
 * pipe, then starts a thread that waits on both. Accepted connections are stored without being
 * read or written, and a byte in the pipe ends the thread when the destructor runs.
 */
#pragma once
// A server on loopback that accepts every connection and never answers: the model server that
// hangs. It counts the connections it accepted and holds them open until it is destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ravik/base/file_descriptor.h"

namespace ravik::testing {

class SilentServer {
 public:
  SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind picks a free one and getsockname reads it back for
    // base_url().
    if (listener_.get() < 0 || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(stop_) != 0) {
      throw std::runtime_error("silent server: no loopback socket");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket, the pipe and the port are ready and nothing after it can
    // throw.
    thread_ = std::thread([this] { accept_until_stopped(); });
  }
  ~SilentServer() {
    const char stop = 0;
    (void)!::write(stop_[1], &stop, 1);
    // Must come before the pipe ends are closed and the members destroyed, since the thread uses
    // them until it returns.
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // May lag behind a client, whose connect can succeed in the listen queue before the thread
  // accepts it.
  int connections() const { return accepted_.load(); }

 private:
  void accept_until_stopped() {
    pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(watched, 2, -1) >= 0 && !(watched[1].revents & POLLIN)) {
      if (!(watched[0].revents & POLLIN)) continue;
      const int connection = ::accept(listener_.get(), nullptr, nullptr);
      if (connection < 0) continue;
      open_.push_back(std::make_unique<FileDescriptor>(connection));
      ++accepted_;
    }
  }

  FileDescriptor listener_;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  // Touched by the thread alone while it runs, so it needs no lock; the count is atomic because
  // tests read it meanwhile.
  std::vector<std::unique_ptr<FileDescriptor>> open_;
  std::thread thread_;
};

}  // namespace ravik::testing
