#include "ravik/llm/client/model_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "ravik/llm/client/http_transport.h"
#include "tests/llm/fake_model_server.h"
#include "tests/llm/scratch_log.h"
#include "tests/support/scratch_dir.h"

namespace ravik::llm::client {
namespace {

using ravik::testing::FakeModelServer;
using ravik::testing_support::ScratchDir;

class ModelLibraryTest : public ::testing::Test {
 protected:
  ClientSettings settings(const std::string& ollama_host) const {
    ClientSettings s;
    s.openai_base_url = server.base_url() + "/v1/";
    s.ollama_host = ollama_host;
    s.models_file = scratch / "models.yaml";
    s.environment = [this](const std::string& name) -> std::optional<std::string> {
      const auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    return s;
  }
  ModelLibrary library(const std::string& ollama_host = ravik::testing::unreachable_url()) const {
    return ModelLibrary(settings(ollama_host), [this](const std::string& id) { return stored_keys.count(id) > 0; });
  }
  static std::vector<std::string> ids(const std::vector<Model>& models) {
    std::vector<std::string> result;
    for (const Model& model : models) result.push_back(model.model_id());
    return result;
  }

  ravik::testing::ScratchLog log_folder;
  FakeModelServer server;
  ScratchDir scratch;
  std::map<std::string, std::string> environment;
  std::set<std::string> stored_keys;
};

TEST_F(ModelLibraryTest, OpenAiRequestCarriesSystemTemperatureLimitAndKeyInAHeader) {
  server.reply_openai("the reply");
  stored_keys.insert("gpt-4o");
  const Model model = library().get_model("gpt-4o");

  EXPECT_EQ(model.prompt("the prompt", {"be brief", 0.2, "sk-SECRET", Json(128)}), "the reply");
  EXPECT_EQ(model.prompt("again", {"", Json(1), std::nullopt, std::nullopt}), "the reply");

  const auto sent = server.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json(), Json::parse(R"({"model": "gpt-4o", "messages": [
      {"role": "system", "content": "be brief"}, {"role": "user", "content": "the prompt"}],
      "temperature": 0.2, "max_tokens": 128})"));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-SECRET");
  EXPECT_EQ(sent[0].path.find("SECRET"), std::string::npos);
  EXPECT_EQ(sent[1].json(), Json::parse(R"({"model": "gpt-4o", "messages": [
      {"role": "user", "content": "again"}], "temperature": 1})"));
  EXPECT_EQ(sent[1].header("Authorization"), "");
}

TEST_F(ModelLibraryTest, KeyVariableServesWhenNoKeyIsPassed) {
  server.reply_openai("ok");
  environment["OPENAI_API_KEY"] = "sk-FROM-ENV";
  library().get_model("gpt-4o-mini").prompt("p", {"", 0, std::nullopt, std::nullopt});
  EXPECT_EQ(server.requests_to("/v1/chat/completions").at(0).header("Authorization"), "Bearer sk-FROM-ENV");
}

TEST_F(ModelLibraryTest, OllamaRequestUsesTheChatApiWithOptions) {
  server.reply("/api/tags", 200, R"({"models": [{"name": "llama3:latest", "details": {"parameter_size": "8.0B"}}]})");
  server.reply_ollama("local reply");
  const Model model = library(server.base_url()).get_model("llama3");
  EXPECT_EQ(model.model_id(), "llama3:latest");

  EXPECT_EQ(model.prompt("hi", {"sys", 0.7, "ignored-key", Json(50)}), "local reply");
  model.prompt("hi", {"", 0.7, std::nullopt, Json(nullptr)});

  const auto sent = server.requests_to("/api/chat");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json(), Json::parse(R"({"model": "llama3:latest", "messages": [
      {"role": "system", "content": "sys"}, {"role": "user", "content": "hi"}],
      "stream": false, "options": {"temperature": 0.7, "num_predict": 50}})"));
  EXPECT_EQ(sent[0].header("Authorization"), "");
  EXPECT_EQ(sent[1].json()["options"], Json::parse(R"({"temperature": 0.7})")) << "a null limit is no limit";
}

TEST_F(ModelLibraryTest, ConversationResendsItsHistory) {
  server.reply_openai("answer");
  stored_keys.insert("gpt-4o");
  Conversation conversation(library().get_model("gpt-4o"));
  conversation.prompt("first", {"sys", 0, std::nullopt, std::nullopt});
  conversation.prompt("second", {"sys", 0, std::nullopt, std::nullopt});

  const auto sent = server.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json()["messages"], Json::parse(R"([
      {"role": "system", "content": "sys"}, {"role": "user", "content": "first"},
      {"role": "assistant", "content": "answer"}, {"role": "user", "content": "second"}])"));
  EXPECT_EQ(conversation.history().size(), 4u);
}

TEST_F(ModelLibraryTest, FailedRequestsNameStatusAndServerMessageButNeverTheKey) {
  stored_keys.insert("gpt-4o");
  const Model model = library().get_model("gpt-4o");
  const CallOptions options{"", 0, "sk-SENTINEL-123", std::nullopt};
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, R"({"error": {"message": "Incorrect API key provided: sk-SENTINEL-123."}})",
       "Request to model gpt-4o failed with HTTP status 401: Incorrect API key provided: ***."},
      {500, R"({"error": "model crashed"})", "Request to model gpt-4o failed with HTTP status 500: model crashed"},
      {502, "  Bad gateway for sk-SENTINEL-123  ", "Request to model gpt-4o failed with HTTP status 502: Bad gateway for ***"},
      {200, "not json", "Unexpected reply from model gpt-4o: no reply text"},
      {200, R"({"choices": []})", "Unexpected reply from model gpt-4o: no reply text"},
  };
  for (const Case& c : cases) {
    server.reply("/v1/chat/completions", c.status, c.body);
    try {
      model.prompt("p", options);
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const ModelRequestError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(ModelLibraryTest, UnreachableServerIsARequestError) {
  const Model model(ModelEntry{"local", std::nullopt, Protocol::OllamaChat, ravik::testing::unreachable_url(), std::nullopt},
                    std::nullopt);
  EXPECT_THROW(model.prompt("p", {"", 0, std::nullopt, std::nullopt}), ModelRequestError);
}

TEST_F(ModelLibraryTest, OllamaDownLeavesTheListWithoutLocalModelsQuickly) {
  const auto started = std::chrono::steady_clock::now();
  const auto models = library(ravik::testing::unreachable_url()).available_models();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(models.empty());
  for (const Model& model : models) EXPECT_EQ(model.entry().protocol, Protocol::OpenAiChat) << model.model_id();
  EXPECT_THROW(library(ravik::testing::unreachable_url()).get_model("llama3"), UnknownModelError);
}

TEST_F(ModelLibraryTest, ListJoinsWellKnownConfiguredAndOllamaModels) {
  server.reply("/api/tags", 200,
               R"({"models": [{"name": "phi3:mini"}, {"name": "tuned", "details": {"parameter_size": "1B"}},
                              {"name": "lab-model"}]})");
  scratch.write("models.yaml", R"(
default_model: lab-model
models:
  - id: lab-model
    base_url: http://lab.example:8000/v1/
    description: Served by the lab
  - id: gpt-4o
    protocol: ollama
)");
  const auto models = library(server.base_url()).available_models();
  const auto listed = ids(models);
  const std::vector<std::string> tail(listed.end() - 3, listed.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"lab-model", "phi3:mini", "tuned"}));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "gpt-4o"), 1);
  EXPECT_EQ(listed.front(), "gpt-4o") << "a configured entry replaces the well-known one in place";
  EXPECT_EQ(models.front().entry().protocol, Protocol::OllamaChat);

  const Model& lab = models[listed.size() - 3];
  EXPECT_EQ(lab.description(), "Served by the lab");
  EXPECT_EQ(lab.entry().base_url, "http://lab.example:8000/v1");
  EXPECT_EQ(models[listed.size() - 2].description(), "Ollama");
  EXPECT_EQ(models.back().description(), "Ollama, 1B");
  EXPECT_EQ(library(server.base_url()).get_default_model().model_id(), "lab-model");
}

TEST_F(ModelLibraryTest, HostedModelNeedsAKnownKey) {
  EXPECT_THROW(library().get_model("gpt-4o"), NeedsKeyError);
  EXPECT_THROW(library().get_default_model(), NeedsKeyError) << "gpt-4o-mini is the default";
  EXPECT_THROW(library().get_model("no-such-model"), UnknownModelError);

  stored_keys.insert("gpt-4o");
  EXPECT_EQ(library().get_model("gpt-4o").model_id(), "gpt-4o");
  environment["OPENAI_API_KEY"] = "";
  EXPECT_THROW(library().get_model("gpt-4.1"), NeedsKeyError) << "an empty variable holds no key";
  environment["OPENAI_API_KEY"] = "sk-x";
  EXPECT_EQ(library().get_default_model().model_id(), "gpt-4o-mini");
}

TEST_F(ModelLibraryTest, MalformedModelsFileIsReported) {
  const std::vector<std::string> files = {
      "models: [\n", "- just a list\n", "models: {id: x}\n", "models:\n  - description: no id\n",
      "models:\n  - id: x\n    protocol: smoke-signals\n", "default_model: [a]\n",
      ",", "!,", "-\r,",  // once read for ever
  };
  for (const std::string& content : files) {
    scratch.write("models.yaml", content);
    EXPECT_THROW(library().available_models(), InvalidValueError) << content;
  }
}

TEST(HttpTransport, MessagesNeverShowUserInformationOfAUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pa55@host.example/v1", "https://host.example/v1"},
      {"http://token@127.0.0.1:8/api?x=a@b", "http://127.0.0.1:8/api?x=a@b"},
      {"http://127.0.0.1:8/a@b", "http://127.0.0.1:8/a@b"},
      {"host.example:11434", "host.example:11434"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_messages(url), shown) << url;
}

}  // namespace
}  // namespace ravik::llm::client
