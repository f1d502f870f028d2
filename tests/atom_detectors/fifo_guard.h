#pragma once
// Guards a test that hands a FIFO to code that must never wait on one: the call runs on its
// own thread, and if it has not returned after a while the test fails and a writer is opened on
// the FIFO, which releases a reader stuck in open(), so the test ends instead of hanging.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace ravik::testing {

inline void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

template <class Call>
auto without_blocking_on(const std::string& fifo, Call call) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  return result.get();
}

}  // namespace ravik::testing
