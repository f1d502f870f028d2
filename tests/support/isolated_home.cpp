// Every test process runs with its own HOME and workspace, so no test can read or write the
// user's real workspace, key file or logs, whatever settings a test forgets to point elsewhere.
// It runs at static initialisation, before any setting is resolved.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class IsolatedHome {
 public:
  IsolatedHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ravik-test-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    setenv("HOME", path_.c_str(), 1);
    const std::string workspace = path_ + "/mostrel";
    setenv("WORKSPACE_ROOT", workspace.c_str(), 1);
    setenv("LOG_DIR", (workspace + "/logs").c_str(), 1);
    setenv("KEYS_FILE", (workspace + "/ravik.keys").c_str(), 1);
    // Model servers of the developer's machine must never answer a test.
    setenv("OLLAMA_HOST", "http://127.0.0.1:9", 1);
    setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1", 1);
    unsetenv("OPENAI_API_KEY");
    // Tests on a pseudo-terminal expect a terminal that redraws, whatever the runner's TERM.
    setenv("TERM", "xterm", 1);
    unsetenv("RAVIK_CONFIGURATION_FILE_NAMES");
  }
  ~IsolatedHome() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;

 private:
  std::string path_;
};

const IsolatedHome isolated_home;

}  // namespace
