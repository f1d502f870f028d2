#pragma once
// What every fuzz target shares: a private home so that the logger and the settings never
// touch the user's files, and errors of our own counted as the expected outcome of bad input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ravik::fuzz {

// The private home, removed when the process exits normally (libFuzzer ends a run with exit(),
// at its time budget as after -runs); after a crash it stays, to be looked at with the finding.
inline std::string& private_home() {
  static std::string home;
  return home;
}

inline void remove_private_home() {
  std::error_code ignored;
  std::filesystem::remove_all(private_home(), ignored);
}

// Points HOME, WORKSPACE_ROOT, LOG_DIR and KEYS_FILE at a fresh folder in the temporary folder
// (TMPDIR, else /tmp) and keeps the log quiet; call once from LLVMFuzzerInitialize.
inline void isolate_process() {
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern =
      std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
      "/ravik-fuzz-XXXXXX";
  const char* home = mkdtemp(pattern.data());
  if (home == nullptr) std::abort();
  const std::string root(home);
  private_home() = root;
  std::atexit(remove_private_home);
  setenv("HOME", home, 1);
  setenv("WORKSPACE_ROOT", (root + "/workspace").c_str(), 1);
  setenv("LOG_DIR", (root + "/logs").c_str(), 1);
  setenv("KEYS_FILE", (root + "/keys").c_str(), 1);
  setenv("LOG_LEVEL", "CRITICAL", 1);
}

// A file in the private home, holding `content`: for targets that read what is on disk.
inline std::string write_private_file(const char* name, std::string_view content) {
  const std::string path = std::string(std::getenv("HOME")) + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file) != content.size()) std::abort();
  std::fclose(file);
  return path;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ravik::fuzz
