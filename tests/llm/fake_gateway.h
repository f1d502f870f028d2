#pragma once
// The model gateway of a test: a fake OpenAI-compatible server on loopback (no Ollama server, and
// nothing read from the environment), a key vault in the test's folder and the given task
// library, installed as the process's bridge while the object lives.

#include <optional>
#include <string>

#include "ravik/llm/chat_bridge.h"
#include "tests/llm/fake_model_server.h"

namespace ravik::testing {

class FakeGateway {
 public:
  FakeGateway(const std::string& keys_file, const std::string& prompt_library)
      : vault(keys_file),
        library(client_settings(server), [](const std::string&) { return true; }),
        bridge(prompt_library, vault, library),
        use_bridge(bridge) {}

  FakeModelServer server;
  llm::CredentialVault vault;
  llm::client::ModelLibrary library;
  llm::ChatBridge bridge;
  llm::ScopedChatBridge use_bridge;

 private:
  static llm::client::ClientSettings client_settings(const FakeModelServer& server) {
    llm::client::ClientSettings settings;
    settings.openai_base_url = server.base_url() + "/v1";
    settings.ollama_host = unreachable_url();
    settings.environment = [](const std::string&) { return std::nullopt; };
    return settings;
  }
};

}  // namespace ravik::testing
