/*
 * Puts a fake HTTP server, a key vault, a model library and a chat bridge together, so that a call
 * through the bridge ends at the answer a test has set.
 */
#pragma once
// A language model on loopback behind the process-wide gateway, with an "llm_detection" task
// whose prompt is the code alone; each test sets the model's answer.

#include <string>
#include <vector>

#include "ravik/llm/chat_bridge.h"
#include "tests/llm/fake_model_server.h"
#include "tests/support/scratch_dir.h"

namespace ravik::testing {

class DetectionModel {
 public:
  // The two task files are written once bridge_ exists, so they are on disk when the constructor
  // returns but not while the bridge is being built.
  DetectionModel()
      : vault_(scratch_ / "ravik.keys"),
        library_(settings(), [](const std::string&) { return false; }),
        bridge_(scratch_ / "library", vault_, library_),
        scoped_(bridge_) {
    scratch_.write("library/llm_detection/llm_detection-prompt.yaml", "prompt: '{code_snippet}'\n");
    scratch_.write("library/llm_detection/llm_detection-config.yaml",
                   "model: {name: local:latest, temperature: 0}\n");
    server_.reply("/api/tags", 200, R"({"models": [{"name": "local:latest"}]})");
  }

  void answer(const std::string& text) { server_.reply_ollama(text); }
  void fail_with_status(int status) { server_.reply("/api/chat", status, R"({"error": "overloaded"})"); }

  // The code each request carried, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const RecordedRequest& request : server_.requests_to("/api/chat")) {
      // The last message of a request is taken, so messages sent ahead of it do not show up.
      out.push_back(request.json()["messages"].back()["content"].get<std::string>());
    }
    return out;
  }

 private:
  llm::client::ClientSettings settings() const {
    llm::client::ClientSettings s;
    s.openai_base_url = server_.base_url() + "/v1";
    s.ollama_host = server_.base_url();
    s.models_file = scratch_ / "models.yaml";
    // Gives nullopt for every name, so these settings pass on no variable of the machine.
    s.environment = [](const std::string&) { return std::nullopt; };
    return s;
  }

  // Members are built in this order: settings() reads server_ and scratch_ while library_ is
  // initialised, so both must stay above it.
  FakeModelServer server_;
  testing_support::ScratchDir scratch_;
  llm::CredentialVault vault_;
  llm::client::ModelLibrary library_;
  llm::ChatBridge bridge_;
  llm::ScopedChatBridge scoped_;
};

}  // namespace ravik::testing
