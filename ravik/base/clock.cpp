#include "ravik/base/clock.h"

#include <chrono>
#include <ctime>
#include <vector>

namespace ravik::clock {

double now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

std::string local_time_text(const char* strftime_format) {
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // strftime reports 0 both for "too small" and for an empty result, so grow a few times only.
  for (std::size_t size = 256; size <= 65536; size *= 4) {
    std::vector<char> buffer(size);
    const std::size_t written = std::strftime(buffer.data(), buffer.size(), strftime_format, &local);
    if (written > 0) return std::string(buffer.data(), written);
  }
  return {};
}

}  // namespace ravik::clock
