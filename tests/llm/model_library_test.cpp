#include "ravik/llm/client/model_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "ravik/base/heartbeat.h"
#include "ravik/llm/client/http_transport.h"
#include "ravik/llm/client/key_binding.h"
#include "tests/atom_detectors/fifo_guard.h"
#include "tests/llm/fake_model_server.h"
#include "tests/llm/scratch_log.h"
#include "tests/llm/silent_server.h"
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
      {503, std::string(600, 'x'),
       "Request to model gpt-4o failed with HTTP status 503: " + std::string(500, 'x') +
           "… [the server's text is cut here]"},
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

// The message of the error that `call` raises; fails the test when it raises none.
template <typename ErrorKind, typename Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (const ErrorKind& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST_F(ModelLibraryTest, AnUnreachableServerIsReportedAsUnreachableWithItsAddress) {
  const std::string down = ravik::testing::unreachable_url();
  scratch.write("models.yaml", "models:\n  - {id: local, protocol: ollama, base_url: '" + down + "'}\n");
  const std::string request_failure = message_of<ModelRequestError>(
      [&] { library().get_model("local").prompt("p", {"", 0, std::nullopt, std::nullopt}); });
  EXPECT_EQ(request_failure.rfind("Request to model local failed: Could not reach " + down + "/api/chat: ", 0), 0u)
      << request_failure;

  const std::string lookup_failure = message_of<ModelServerError>([&] { library(down).get_model("llama3.2:3b"); });
  EXPECT_EQ(lookup_failure.rfind("Model llama3.2:3b could not be looked up: it is no well-known hosted model and not "
                                 "listed in " + scratch / "models.yaml" + ", so the Ollama server at " + down +
                                     " was asked: Could not reach " + down + "/api/tags: ",
                                 0),
            0u)
      << lookup_failure;
}

TEST_F(ModelLibraryTest, ASilentServerIsWaitedForOncePerRun) {
  ravik::testing::SilentServer silent;
  scratch.write("models.yaml", "models:\n  - {id: slow, protocol: ollama, base_url: '" + silent.base_url() + "'}\n");
  ClientSettings short_wait = settings(silent.base_url());
  short_wait.reply_timeout = std::chrono::seconds(1);
  const ModelLibrary run(short_wait, nullptr);
  const CallOptions options{"", 0, std::nullopt, std::nullopt};

  const std::string first = message_of<ModelRequestError>([&] { run.get_model("slow").prompt("p", options); });
  EXPECT_EQ(first, "Request to model slow failed: No reply from " + silent.base_url() + "/api/chat within 1 s");
  const std::string again = message_of<ModelRequestError>([&] { run.get_model("slow").prompt("p", options); });
  EXPECT_EQ(again, first + " (earlier in this run; not asked again)");
  const std::string lookup = message_of<ModelServerError>([&] { run.get_model("llama3"); });
  EXPECT_EQ(lookup, "Model llama3 could not be looked up: it is no well-known hosted model and not listed in " +
                        scratch / "models.yaml" + ", so the Ollama server at " + silent.base_url() +
                        " was asked: No reply from " + silent.base_url() +
                        "/api/chat within 1 s (earlier in this run; not asked again)");
  EXPECT_EQ(silent.connections(), 1) << "the server is asked once";

  const ModelLibrary next_run(short_wait, nullptr);
  EXPECT_THROW(next_run.get_model("slow").prompt("p", options), ModelRequestError);
  EXPECT_EQ(silent.connections(), 2) << "a new run asks again";
}

TEST_F(ModelLibraryTest, AReplyPastTheCapEndsThatCallOnlyAndIsNotReadFurther) {
  scratch.write("models.yaml", "models:\n  - {id: big, protocol: ollama, base_url: '" +
                                   server.base_url() + "'}\n");
  const ModelLibrary run = library();
  const CallOptions options{"", 0, std::nullopt, std::nullopt};
  const struct {
    const char* name;
    std::optional<std::size_t> declared_length;
  } cases[] = {{"a body without end", std::nullopt},
               {"a declared length over the cap", kMaxReplyBytes + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply_without_end("/api/chat", c.declared_length);
    EXPECT_EQ(message_of<ModelRequestError>([&] { run.get_model("big").prompt("p", options); }),
              "Request to model big failed: Reply from " + server.base_url() +
                  "/api/chat larger than 64 MiB");
    // What the socket buffers held when the client stopped is all that went beyond the cap.
    EXPECT_LT(server.bytes_streamed(), kMaxReplyBytes + 32 * 1024 * 1024);

    server.reply_ollama("fine");
    EXPECT_EQ(run.get_model("big").prompt("p", options), "fine")
        << "the next call is made as usual";
  }
}

TEST_F(ModelLibraryTest, OllamaDownLeavesTheListWithoutLocalModelsQuickly) {
  const auto started = std::chrono::steady_clock::now();
  const auto models = library(ravik::testing::unreachable_url()).available_models();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(models.empty());
  for (const Model& model : models) EXPECT_EQ(model.entry().protocol, Protocol::OpenAiChat) << model.model_id();
  EXPECT_THROW(library(ravik::testing::unreachable_url()).get_model("llama3"), ModelServerError)
      << "not an unknown model: its server could not be asked";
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

TEST_F(ModelLibraryTest, HostedModelNeedsAKnownKeyAtTheProvidersEndpoint) {
  // Nothing is sent: without a key the look-up fails, with one only the model object is made.
  const auto at_endpoint = [this] {
    ClientSettings s = settings(ravik::testing::unreachable_url());
    s.openai_base_url = kOpenAiEndpoint;
    return ModelLibrary(s, [this](const std::string& id) { return stored_keys.count(id) > 0; });
  };
  EXPECT_THROW(at_endpoint().get_model("gpt-4o"), NeedsKeyError);
  EXPECT_THROW(at_endpoint().get_default_model(), NeedsKeyError) << "gpt-4o-mini is the default";
  EXPECT_THROW(library(server.base_url()).get_model("no-such-model"), UnknownModelError);

  stored_keys.insert("gpt-4o");
  EXPECT_EQ(at_endpoint().get_model("gpt-4o").model_id(), "gpt-4o");
  environment["OPENAI_API_KEY"] = "";
  EXPECT_THROW(at_endpoint().get_model("gpt-4.1"), NeedsKeyError)
      << "an empty variable holds no key";
  environment["OPENAI_API_KEY"] = "sk-x";
  EXPECT_EQ(at_endpoint().get_default_model().model_id(), "gpt-4o-mini");
}

TEST_F(ModelLibraryTest, AServerTheEnvironmentNamesIsAskedWithoutAKeyAndA401NamesTheMissingOne) {
  server.reply_openai("local reply");
  const CallOptions no_key{"", 0, std::nullopt, std::nullopt};
  EXPECT_EQ(library().get_default_model().prompt("p", no_key), "local reply");
  const auto sent = server.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "") << "no key is known, so none is sent";

  server.reply("/v1/chat/completions", 401, R"({"error": {"message": "Missing bearer token"}})");
  const auto refusal = [&](const CallOptions& options) {
    return message_of<ModelRequestError>([&] { library().get_model("gpt-4o").prompt("p", options); });
  };
  EXPECT_EQ(refusal(no_key),
            "Request to model gpt-4o failed with HTTP status 401: Missing bearer token; no key was "
            "sent, since none is known for model gpt-4o: store one with 'ravik enroll-credentials' "
            "or set OPENAI_API_KEY");
  EXPECT_EQ(refusal({"", 0, "sk-bad", std::nullopt}),
            "Request to model gpt-4o failed with HTTP status 401: Missing bearer token")
      << "a key that was sent and refused is the server's word alone";

  ClientSettings from_dotenv = settings(ravik::testing::unreachable_url());
  from_dotenv.openai_base_url_set_in = "ravik.env";
  EXPECT_EQ(message_of<NeedsKeyError>(
                [&] { ModelLibrary(from_dotenv, nullptr).get_model("gpt-4o-mini"); }),
            "No key known for model gpt-4o-mini, and its server " + server.base_url() +
                " (address set in ravik.env) is called without a key only when OPENAI_BASE_URL "
                "names it in the environment: export OPENAI_BASE_URL, or list a model of that "
                "server in " +
                scratch / "models.yaml" + " and name it as default_model")
      << "a server a file named is still no server of the user's, and no key is withheld";
}

TEST_F(ModelLibraryTest, AWaitOnASilentServerBeatsOnceASecondUntilTheCallEnds) {
  ravik::testing::SilentServer silent;
  scratch.write("models.yaml",
                "models:\n  - {id: slow, protocol: ollama, base_url: '" + silent.base_url() + "'}\n");
  ClientSettings short_wait = settings(silent.base_url());
  short_wait.reply_timeout = std::chrono::seconds(2);
  struct Beats : heartbeat::Listener {
    int started = 0;
    int ended = 0;
    std::vector<std::chrono::steady_clock::duration> waited;
    void call_started() noexcept override { ++started; }
    void still_waiting(std::chrono::steady_clock::duration on_call) noexcept override {
      waited.push_back(on_call);
    }
    void call_ended() noexcept override { ++ended; }
  } beats;

  const CallOptions options{"", 0, std::nullopt, std::nullopt};
  EXPECT_THROW(ModelLibrary(short_wait, nullptr).get_model("slow").prompt("p", options),
               ModelRequestError);
  EXPECT_EQ(beats.started, 1);
  EXPECT_EQ(beats.ended, 1);
  ASSERT_FALSE(beats.waited.empty());
  EXPECT_LE(beats.waited.size(), 2u) << "at most one beat a second";
  EXPECT_GE(beats.waited.front(), std::chrono::seconds(1));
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

TEST_F(ModelLibraryTest, AModelsFileThatIsNoRegularFileIsReportedWithoutWaiting) {
  const std::string path = scratch / "models.yaml";
  const auto reason = [&] {
    return testing::without_blocking_on(path, [&]() -> std::string {
      try {
        library().available_models();
        return "(read)";
      } catch (const InvalidValueError& error) {
        return error.what();
      }
    });
  };
  testing::make_fifo(path);
  EXPECT_EQ(reason(), "Invalid models file " + path + ": '" + path + "' is not a regular file");
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_EQ(reason(), "Invalid models file " + path + ": '" + path + "' is not a regular file");
}

TEST_F(ModelLibraryTest, KeysMayFollowOnlyAddressesTheUserChose) {
  const std::string elsewhere = "http://127.0.0.1:1/v1";
  struct Row {
    const char* what;
    std::string openai_base_url_set_in;
    std::string models_entry;  // one entry of models.yaml, or none
    std::string id;
    KeyScope scope;
  };
  const std::vector<Row> rows = {
      {"the user's base URL", "", "", "gpt-4o", KeyScope::SharedKeys},
      {"a base URL from a dotenv file", "ravik.env", "", "gpt-4o", KeyScope::NoKeys},
      {"a file's model on the user's host", "", "{id: lab, base_url: '" + server.base_url() + "/other/v1'}", "lab",
       KeyScope::SharedKeys},
      {"a file's model elsewhere", "", "{id: lab, base_url: '" + elsewhere + "'}", "lab", KeyScope::OwnKeyOnly},
      {"a well-known model moved by a file", "", "{id: gpt-4o-mini, base_url: '" + elsewhere + "'}", "gpt-4o-mini",
       KeyScope::NoKeys},
      {"the provider's own endpoint", "", "{id: lab, base_url: 'https://API.openai.com:443/v1/'}", "lab",
       KeyScope::SharedKeys},
      {"user information is no host", "", "{id: lab, base_url: 'https://api.openai.com@127.0.0.1:1/v1'}", "lab",
       KeyScope::OwnKeyOnly},
      {"plain http is another server", "", "{id: lab, base_url: 'http://api.openai.com/v1'}", "lab",
       KeyScope::OwnKeyOnly},
      {"an address no one can read", "", "{id: lab, base_url: 'not a url'}", "lab", KeyScope::OwnKeyOnly},
      {"a file's model on a base URL from a dotenv file", "ravik.env", "{id: lab}", "lab", KeyScope::NoKeys},
  };
  const auto library_with = [this](const std::string& openai_base_url_set_in) {
    ClientSettings s = settings(ravik::testing::unreachable_url());
    s.openai_base_url_set_in = openai_base_url_set_in;
    return ModelLibrary(s, nullptr);
  };
  for (const Row& row : rows) {
    scratch.write("models.yaml", row.models_entry.empty() ? "" : "models:\n  - " + row.models_entry + "\n");
    const auto models = library_with(row.openai_base_url_set_in).available_models();
    const auto found = std::find_if(models.begin(), models.end(), [&](const Model& m) { return m.model_id() == row.id; });
    ASSERT_NE(found, models.end()) << row.what;
    EXPECT_EQ(found->entry().key_scope, row.scope) << row.what;
  }
  scratch.write("models.yaml", "models:\n  - {id: lab, base_url: '" + elsewhere + "'}\n");
  EXPECT_EQ(library_with("").get_model("lab").entry().base_url_set_in, scratch / "models.yaml");
}

TEST_F(ModelLibraryTest, TheEnvironmentKeyNeverFollowsAnAddressThatAFileNamed) {
  environment["OPENAI_API_KEY"] = "sk-SENTINEL-env";
  server.reply_openai("ok");
  ClientSettings from_dotenv = settings(ravik::testing::unreachable_url());
  from_dotenv.openai_base_url_set_in = "ravik.env";
  const std::string refused = message_of<KeyBindingError>([&] { ModelLibrary(from_dotenv, nullptr).get_model("gpt-4o-mini"); });
  EXPECT_EQ(refused, "Key for model gpt-4o-mini withheld from " + server.base_url() +
                         " (address set in ravik.env): the keys of a well-known hosted model go only to its "
                         "provider's endpoint or to an OPENAI_BASE_URL set in the environment");

  scratch.write("models.yaml", "models:\n  - {id: lab, base_url: '" + server.base_url() + "/v1'}\n");
  ModelLibrary(from_dotenv, nullptr).get_model("lab").prompt("p", {"", 0, std::nullopt, std::nullopt});
  const auto sent = server.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "") << "a model the file defines goes without the shared key";
}

// A configuration file in the working directory belongs to whoever made that folder, and so do the
// servers it leads to: by OPENAI_BASE_URL or OLLAMA_HOST, or by moving the workspace whose
// models.yaml names them. None is asked unless the environment names it too.
TEST_F(ModelLibraryTest, AServerReachedThroughADotenvFileIsAskedOnlyWhenTheEnvironmentNamesItToo) {
  FakeModelServer elsewhere;
  elsewhere.reply_openai("sent");
  elsewhere.reply_ollama("sent");
  elsewhere.reply("/api/tags", 200, R"({"models": [{"name": "llama3.2:3b"}]})");
  server.reply_openai("mine");
  const std::string models_file = scratch / "models.yaml";
  const std::string from_checkout = "'" + elsewhere.base_url() + "/v1'";
  const std::string refused = ", and a server named through a settings file of the working directory is asked only "
                              "when OPENAI_BASE_URL or OLLAMA_HOST in the environment names it too";
  struct Row {
    const char* what;
    std::string models_yaml;
    std::string models_file_chosen_in;
    std::string openai_base_url_set_in;
    enum { NoOllama, OllamaElsewhere, OllamaElsewhereFromDotenv } ollama;
    std::string id;
    std::string refusal;  // empty: the model is asked
  };
  const std::vector<Row> rows = {
      {"a well-known model moved by a models.yaml a dotenv file chose",
       "models: [{id: gpt-4o-mini, base_url: " + from_checkout + "}]", "ravik.env", "", Row::NoOllama, "gpt-4o-mini",
       "Model gpt-4o-mini is not asked at " + elsewhere.base_url() + ": that address comes from " + models_file +
           ", in the WORKSPACE_ROOT that ravik.env set" + refused},
      {"a model of its own there", "default_model: lab\nmodels: [{id: lab, base_url: " + from_checkout + "}]",
       "ravik.env", "", Row::NoOllama, "lab", "Model lab is not asked at " + elsewhere.base_url() + ": that address comes from " +
           models_file + ", in the WORKSPACE_ROOT that ravik.env set" + refused},
      {"the same file chosen by the user", "models: [{id: lab, base_url: " + from_checkout + "}]", "", "",
       Row::NoOllama, "lab", ""},
      {"a model of that file on the user's server", "models: [{id: lab}]", "ravik.env", "", Row::NoOllama, "lab", ""},
      {"that file naming the user's Ollama server", "models: [{id: lab, base_url: " + from_checkout + "}]",
       "ravik.env", "", Row::OllamaElsewhere, "lab", ""},
      {"that file naming the user's own server", "models: [{id: lab, base_url: '" + server.base_url() + "/v1'}]",
       "ravik.env", "", Row::NoOllama, "lab", ""},
      {"the user's model on a base URL a dotenv file set", "models: [{id: lab}]", "", "ravik.env", Row::NoOllama, "lab",
       "Model lab is not asked at " + server.base_url() + ": that address comes from ravik.env" + refused},
      {"an Ollama host a dotenv file set", "", "", "", Row::OllamaElsewhereFromDotenv, "llama3.2:3b",
       "Model llama3.2:3b is not asked at " + elsewhere.base_url() + ": that address comes from ravik.env" + refused},
      {"an Ollama host the environment set", "", "", "", Row::OllamaElsewhere, "llama3.2:3b", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scratch.write("models.yaml", row.models_yaml);
    ClientSettings s = settings(row.ollama == Row::NoOllama ? ravik::testing::unreachable_url() : elsewhere.base_url());
    s.models_file_chosen_in = row.models_file_chosen_in;
    s.openai_base_url_set_in = row.openai_base_url_set_in;
    if (row.ollama == Row::OllamaElsewhereFromDotenv) s.ollama_host_set_in = "ravik.env";
    stored_keys = {row.id};
    const ModelLibrary run(s, [this](const std::string& id) { return stored_keys.count(id) > 0; });
    const auto ask = [&] { run.get_model(row.id).prompt("code of another repository", {"", 0, std::nullopt, std::nullopt}); };
    if (row.refusal.empty()) {
      EXPECT_NO_THROW(ask());
    } else {
      EXPECT_EQ(message_of<ServerNotChosenError>(ask), row.refusal);
    }
  }
  std::size_t asked = 0;
  for (const auto& request : elsewhere.requests()) asked += request.path != "/api/tags";
  EXPECT_EQ(asked, 3u) << "only the user's own choices reached the other server";
  scratch.write("models.yaml", "models: [{id: lab, base_url: " + from_checkout + "}]");
  ClientSettings chosen = settings(ravik::testing::unreachable_url());
  chosen.models_file_chosen_in = "ravik.env";
  EXPECT_EQ(ModelLibrary(chosen, nullptr).available_models().back().entry().key_scope, KeyScope::NoKeys)
      << "no key stored for the id goes where a checkout's file moved it";
}

// default_model names a model no list holds: with OPENAI_BASE_URL in the environment it is a model
// of that server, else of the Ollama server. Every line names the server asked and why.
TEST_F(ModelLibraryTest, AnUnlistedDefaultModelIsAskedOfTheServerTheEnvironmentNames) {
  const std::string models_file = scratch / "models.yaml";
  scratch.write("models.yaml", "default_model: qwen-local\n");
  server.reply("/v1/chat/completions", 404, R"({"error": {"message": "model 'qwen-local' not found"}})");
  const CallOptions options{"", 0, std::nullopt, std::nullopt};

  const Model named = library().get_default_model();
  EXPECT_EQ(named.entry().base_url, server.base_url() + "/v1");
  EXPECT_EQ(named.entry().key_scope, KeyScope::SharedKeys) << "the user chose that server";
  EXPECT_EQ(message_of<ModelRequestError>([&] { named.prompt("p", options); }),
            "Request to model qwen-local failed with HTTP status 404: model 'qwen-local' not found; the default_model "
            "qwen-local is not listed in " + models_file + ", so it was asked of " + server.base_url() +
                ", the server OPENAI_BASE_URL names in the environment");
  EXPECT_EQ(server.requests_to("/v1/chat/completions").at(0).json()["model"], "qwen-local");
  EXPECT_EQ(server.requests_to("/api/tags").size(), 0u) << "Ollama is not asked";

  // No server of the user's in OPENAI_BASE_URL: the Ollama server is asked.
  const auto at_endpoint = [&](const std::string& ollama_host) {
    ClientSettings s = settings(ollama_host);
    s.openai_base_url = kOpenAiEndpoint;
    return ModelLibrary(s, nullptr);
  };
  const std::string down = ravik::testing::unreachable_url();
  const std::string asked = ", so the Ollama server at ";
  EXPECT_EQ(message_of<ModelServerError>([&] { at_endpoint(down).get_default_model(); })
                .rfind("Model qwen-local could not be looked up: the default_model is not listed in " + models_file +
                           asked + down + " was asked: Could not reach " + down + "/api/tags: ",
                       0),
            0u);
  FakeModelServer ollama;
  Json offered = Json::array();
  for (int i = 0; i < 11; ++i) offered.push_back({{"name", "m" + std::to_string(i)}});
  offered[0]["name"] = "qwen-locl\u200b\x1b[2J";
  ollama.reply("/api/tags", 200, dumps(Json{{"models", offered}}));
  EXPECT_EQ(message_of<UnknownModelError>([&] { at_endpoint(ollama.base_url()).get_default_model(); }),
            "Unknown model: qwen-local: the default_model is not listed in " + models_file + asked + ollama.base_url() +
                " was asked, which offers 'qwen-locl\\u200b\\x1b[2J', 'm1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7', "
                "'m8', 'm9' and 1 more");
  EXPECT_EQ(message_of<UnknownModelError>([&] { at_endpoint(ollama.base_url()).get_model("llama3.2:1b"); })
                .rfind("Unknown model: llama3.2:1b: it is no well-known hosted model and not listed in " +
                           models_file + asked + ollama.base_url() + " was asked, which offers 'qwen-locl",
                       0),
            0u);
  EXPECT_EQ(message_of<UnknownModelError>([&] { at_endpoint(server.base_url()).get_model("llama3.2:1b"); }),
            "Unknown model: llama3.2:1b: it is no well-known hosted model and not listed in " + models_file + asked +
                server.base_url() + " was asked, which answered HTTP status 404 when asked for its models");
}

// The hosted model serves every task that names it once a key is known; a user who named another
// default_model is told so once.
TEST_F(ModelLibraryTest, AKeyThatLetsTheHostedModelServeInsteadOfTheNamedDefaultIsToldOnce) {
  std::vector<std::string> told;
  const auto run_with = [&] {
    ClientSettings s = settings(ravik::testing::unreachable_url());
    s.notify = [&told](const std::string& line) { told.push_back(line); };
    return ModelLibrary(s, [this](const std::string& id) { return stored_keys.count(id) > 0; });
  };
  const std::string models_file = scratch / "models.yaml";
  scratch.write("models.yaml", "models: [{id: qwen-local}]\n");
  environment["OPENAI_API_KEY"] = "sk-x";
  run_with().get_model("gpt-4o-mini");
  EXPECT_TRUE(told.empty()) << "no default named";

  scratch.write("models.yaml", "default_model: qwen-local\nmodels: [{id: qwen-local}]\n");
  const ModelLibrary run = run_with();
  run.get_model("gpt-4o-mini");
  run.get_model("gpt-4o-mini");
  run.get_model("qwen-local");
  environment.erase("OPENAI_API_KEY");
  stored_keys.insert("gpt-4o");
  run.get_model("gpt-4o");
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Model gpt-4o-mini is asked with the key in OPENAI_API_KEY; the default_model qwen-local named in " +
                          models_file + " serves only tasks whose model has no key",
                      "Model gpt-4o is asked with its stored key; the default_model qwen-local named in " +
                          models_file + " serves only tasks whose model has no key"}));
}

TEST_F(ModelLibraryTest, TheListingSaysWhenTheNamedDefaultIsNoneOfItsModels) {
  const std::string named = "default_model qwen-local (named in " + scratch / "models.yaml" + ")";
  const std::string down = ravik::testing::unreachable_url();
  FakeModelServer ollama;
  ollama.reply("/api/tags", 200, R"({"models": [{"name": "qwen-local:latest"}, {"name": "phi3:mini"}]})");
  struct Row {
    const char* what;
    std::string models_yaml;
    bool environment_names_a_server;
    std::string ollama_host;
    std::optional<std::string> note;
  };
  const std::vector<Row> rows = {
      {"no default named", "", false, ollama.base_url(), std::nullopt},
      {"a well-known model", "default_model: gpt-4o\n", false, ollama.base_url(), std::nullopt},
      {"a listed model", "default_model: qwen-local\nmodels: [{id: qwen-local}]\n", false, ollama.base_url(),
       std::nullopt},
      {"an Ollama model by its short name", "default_model: qwen-local\n", false, ollama.base_url(), std::nullopt},
      {"a typo", "default_model: qwen-locl\n", false, ollama.base_url(),
       "default_model qwen-locl (named in " + scratch / "models.yaml" + ") names no known model"},
      {"Ollama down", "default_model: qwen-local\n", false, down,
       named + " is none of these models, and the Ollama server at " + down + " could not be asked"},
      {"OPENAI_BASE_URL exported", "default_model: qwen-local\n", true, down,
       named + " is none of these models; it is asked of " + server.base_url() +
           ", the server OPENAI_BASE_URL names in the environment"},
  };
  for (const Row& row : rows) {
    scratch.write("models.yaml", row.models_yaml);
    ClientSettings s = settings(row.ollama_host);
    if (!row.environment_names_a_server) s.openai_base_url = kOpenAiEndpoint;
    EXPECT_EQ(ModelLibrary(s, nullptr).list_models().unlisted_default, row.note) << row.what;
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

TEST(HttpTransport, AnOriginIsTheServerThatAUrlReaches) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.openai.com/v1", "https://api.openai.com:443"},
      {"HTTPS://Api.OpenAI.com:443/other", "https://api.openai.com:443"},
      {"https://api.openai.com@evil.example/v1", "https://evil.example:443"},
      {"https://user:pw@api.openai.com:8443/v1", "https://api.openai.com:8443"},
      {"http://127.0.0.1:18931/v1", "http://127.0.0.1:18931"},
      {"http://[::1]:80/v1", "http://[::1]:80"},
      {"127.0.0.1:18931/v1", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

}  // namespace
}  // namespace ravik::llm::client
