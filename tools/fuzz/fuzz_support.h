#pragma once
// What every fuzz target shares: a private home so that the logger and the settings never
// touch the user's files, and errors of our own counted as the expected outcome of bad input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ravik::fuzz {

// Points HOME, WORKSPACE_ROOT, LOG_DIR and KEYS_FILE at a fresh temporary folder and keeps the
// log quiet; call once from LLVMFuzzerInitialize.
inline void isolate_process() {
  char pattern[] = "/tmp/ravik-fuzz-XXXXXX";
  const char* home = mkdtemp(pattern);
  if (home == nullptr) std::abort();
  const std::string root(home);
  setenv("HOME", home, 1);
  setenv("WORKSPACE_ROOT", (root + "/workspace").c_str(), 1);
  setenv("LOG_DIR", (root + "/logs").c_str(), 1);
  setenv("KEYS_FILE", (root + "/keys").c_str(), 1);
  setenv("LOG_LEVEL", "CRITICAL", 1);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ravik::fuzz
