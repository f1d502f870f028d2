/*
 * Drives a ChatBridge from YAML task files through key lookup and model choice to HTTP requests at
 * a fake server, then compares the returned text, the requests received and the log records. The
 * fixture places a task library, a credential vault and a model library around that server. A test
 * typically writes its task files and stores keys, sets the server's canned reply, calls the
 * bridge and reads back what was sent and logged. Failures are expected as returned text, not as
 * exceptions. The log capture is shared by the calls within a test, so it is cleared wherever an
 * earlier line could satisfy a later check.
 */
#include "ravik/llm/chat_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "ravik/base/failure_causes.h"
#include "ravik/log.h"
#include "tests/atom_detectors/fifo_guard.h"
#include "tests/llm/fake_model_server.h"
#include "tests/llm/scratch_log.h"
#include "tests/llm/silent_server.h"
#include "tests/support/scratch_dir.h"

namespace ravik::llm {
namespace {

using ravik::testing::FakeModelServer;
using ravik::testing_support::ScratchDir;

// A recognisable key value: tests look for it in the Authorization header, where it belongs, and
// in log records and replies, where it must not appear.
constexpr const char* kSentinel = "sk-SENTINEL-c41d";
// Missing, empty and unparsable task files all give this one reply; the particular cause is found
// in the log alone.
constexpr const char* kLoadFailure = "An error occurred loading the task configuration or prompt.";
// The fixture's server offers this name in its Ollama model list, so tasks naming it need no key
// and their requests arrive at /api/chat.
constexpr const char* kLocalModel = "local:latest";

// GoogleTest builds a new fixture for each test, so stored keys, task files and the tasks a bridge
// has already read do not carry over from one test to the next.
class ChatBridgeTest : public ::testing::Test {
 protected:
  // The callback keeps `this` and asks the vault at the moment it is invoked, so a key that a test
  // stores after construction is taken into account.
  ChatBridgeTest()
      : vault(scratch / "keys/ravik.keys"),
        library(settings(), [this](const std::string& id) { return vault.get_key(id).has_value(); }),
        bridge(scratch / "library", vault, library) {
    // Model names that are not well-known hosted ones and not in models.yaml are checked against
    // this list. Without it, local:latest would not resolve.
    server.reply("/api/tags", 200, dumps(Json{{"models", Json::array({{{"name", kLocalModel}}})}}));
  }

  // Both addresses lead to the one fake server, and the request path tells them apart:
  // /v1/chat/completions for the OpenAI protocol, /api/chat for Ollama. The environment function
  // finds nothing, so variables set on the developer's machine cannot change a result through it.
  // The constructor calls this while members are still being initialised, so it may use only
  // server and scratch.
  client::ClientSettings settings() const {
    client::ClientSettings s;
    s.openai_base_url = server.base_url() + "/v1";
    s.ollama_host = server.base_url();
    s.models_file = scratch / "models.yaml";
    s.environment = [](const std::string&) { return std::nullopt; };
    return s;
  }

  // The task name serves as folder and as file prefix: "summary" becomes
  // library/summary/summary-prompt.yaml and library/summary/summary-config.yaml. Calling it again
  // for the same name replaces both files.
  void write_task(const std::string& name, const std::string& prompt_yaml, const std::string& config_yaml) const {
    scratch.write("library/" + name + "/" + name + "-prompt.yaml", prompt_yaml);
    scratch.write("library/" + name + "/" + name + "-config.yaml", config_yaml);
  }

  // Keeps the order of recording and drops other loggers' records, so a test can compare the whole
  // list without being disturbed by lines from the vault or the HTTP client.
  std::vector<std::string> bridge_messages(log::Level level) const {
    std::vector<std::string> messages;
    for (const auto& record : capture.records()) {
      if (record.logger == "ravik.llm.chat_bridge" && record.level == level) messages.push_back(record.message);
    }
    return messages;
  }

  bool logged(const std::string& needle) const { return capture.contains(needle); }

  // Looks through all loggers and levels, and through the exception text too, since a key or
  // prompt could reach the log by that way as well as in the message.
  bool any_record_holds(const std::string& needle) const {
    for (const auto& record : capture.records()) {
      if (record.message.find(needle) != std::string::npos) return true;
      if (record.exception.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Reads the last message of the latest request, which is the newly filled prompt even when a
  // conversation puts earlier messages before it. With no request it returns a marker text, so the
  // comparison fails readably instead of reading from an empty list.
  std::string last_user_prompt(const std::string& path) const {
    const auto sent = server.requests_to(path);
    if (sent.empty()) return "(nothing sent)";
    return sent.back().json()["messages"].back()["content"].get<std::string>();
  }

  // Declaration order is initialisation order. The settings need server and scratch, the vault
  // needs scratch, and the bridge takes the vault and the library, so each must stand below what
  // it uses. Destruction runs the other way, ending with the log folder.
  ravik::testing::ScratchLog log_folder;
  FakeModelServer server;
  ScratchDir scratch;
  log::CaptureSink capture;
  CredentialVault vault;
  client::ModelLibrary library;
  ChatBridge bridge;
};

TEST_F(ChatBridgeTest, SendsTheFilledTaskWithItsSettingsAndReturnsTheReply) {
  // The template mixes a placeholder with doubled braces. Filling turns {{json}} into {json} but
  // must not go over the inserted value again: {x} and {{y}} inside the parameter reach the server
  // as they were passed.
  write_task("summary",
             "system: You are terse.\n"
             "prompt: 'TEMPLATE-MARKER summarise {text} as {{json}}'\n"
             "parameters:\n  text: {default: unused}\n",
             "model:\n  name: gpt-4o\n  temperature: 0.3\n  max_tokens: 77\n");
  ASSERT_TRUE(vault.set_key("gpt-4o", kSentinel));
  server.reply_openai("done");
  capture.clear();

  const std::string reply =
      bridge.interact_with_llm({.task_name = "summary", .parameters = Json{{"text", "code with {x} and {{y}}"}}});

  EXPECT_EQ(reply, "done");
  const auto sent = server.requests_to("/v1/chat/completions");
  // Stops the test here if the count is wrong, because the lines below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), Json::parse(R"({"model": "gpt-4o", "messages": [
      {"role": "system", "content": "You are terse."},
      {"role": "user", "content": "TEMPLATE-MARKER summarise code with {x} and {{y}} as {json}"}],
      "temperature": 0.3, "max_tokens": 77})"));
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kSentinel);

  // The full list fixes the order of the steps as well as their wording: load, substitute, choose
  // the model, send, receive. A new info line in the bridge has to be added here at its place.
  EXPECT_EQ(bridge_messages(log::Level::Info), (std::vector<std::string>{
                                                   "🚀 Starting LLM interaction for task: summary",
                                                   "📋 Task parameters provided: ['text']",
                                                   " Loading task configuration for: summary",
                                                   "Successfully loaded prompt and configuration for task: summary",
                                                   "🎯 Final parameters for substitution: ['text']",
                                                   "✅ Successfully substituted parameters into prompt",
                                                   "🤖 Interacting with model: gpt-4o for task: summary",
                                                   "Starting new prompt (no conversation ID provided)",
                                                   "Sending prompt to model: gpt-4o",
                                                   "Received response from model: gpt-4o",
                                               }));
  // Debug lines are looked up one by one, so their order is free and others may stand between
  // them. The lengths are those of the raw texts: "You are terse." has 14 characters, and the
  // template has 44 with {text} unfilled and the doubled braces still counted.
  const auto debug = bridge_messages(log::Level::Debug);
  for (const char* line : {"📄 System message length: 14", "📄 Prompt template length: 44",
                           "🔧 Using provided parameters: ['text']", "Initializing model: gpt-4o",
                           "API key retrieved for model: gpt-4o", "Response length: 4"}) {
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
  }
  EXPECT_FALSE(any_record_holds(kSentinel));
  EXPECT_FALSE(any_record_holds("TEMPLATE-MARKER")) << "the filled prompt is never logged";
}

// Each task below breaks at a different point: reading the files, filling the prompt, looking up a
// setting, choosing the model or sending. The call must return text in all of these cases and log
// the cause.
TEST_F(ChatBridgeTest, EveryFailureComesBackAsItsResultText) {
  write_task("empty_prompt", "", "model: {name: x, temperature: 0}\n");
  write_task("broken", "prompt: hi\n", "model: [unclosed\n");
  write_task("needs_topic", "prompt: 'About {topic}'\n", "model: {name: local:latest, temperature: 0}\n");
  write_task("stray_brace", "prompt: 'stray {'\n", "model: {name: local:latest, temperature: 0}\n");
  write_task("positional", "prompt: 'a {} b'\n", "model: {name: local:latest, temperature: 0}\n");
  write_task("no_model", "prompt: hi\n", "other: 1\n");
  write_task("no_name", "prompt: hi\n", "model: {temperature: 0}\n");
  write_task("no_temperature", "prompt: hi\n", "model: {name: local:latest}\n");
  write_task("unknown_model", "prompt: hi\n", "model: {name: no-such-model, temperature: 0}\n");
  write_task("local", "prompt: hi\n", "model: {name: local:latest, temperature: 0}\n");
  // Tasks on local:latest that get as far as sending meet this error; the bridge takes the words
  // after the status code from the "error" field.
  server.reply("/api/chat", 500, R"({"error": "out of memory"})");
  // Not empty, so declared defaults are not used, and no prompt above has a placeholder of this
  // name. The missing 'topic' therefore stays missing.
  const Json some = Json{{"other", 1}};

  // The result is compared in full, while `logged` needs only to occur within a record, which
  // leaves room for a parser's own wording.
  struct Row {
    LlmRequest request;
    std::string result;
    std::string logged;
  };
  // The four rows about missing or failed documents show why the log is checked too: three share
  // one reply. An absent setting is reported by its quoted key alone, as in 'model' or
  // 'temperature'.
  const std::vector<Row> rows = {
      {{}, "An error occurred: Either task_name or both prompt_data and config_data must be provided.",
       " Neither task_name nor prompt_data/config_data provided"},
      {{.task_name = "absent", .parameters = some}, kLoadFailure, " Failed to load task configuration for: absent"},
      {{.task_name = "empty_prompt", .parameters = some}, kLoadFailure,
       " Failed to load task configuration for: empty_prompt"},
      {{.task_name = "broken", .parameters = some}, kLoadFailure, "YAML parsing error for task: broken: "},
      {{.task_name = "needs_topic", .parameters = some}, "An error occurred: Missing required parameter: 'topic'",
       "❌ Missing required parameter for prompt substitution: 'topic'"},
      {{.task_name = "stray_brace", .parameters = some},
       "An error occurred: Parameter substitution failed: Single '{' encountered in format string",
       "❌ Error substituting parameters in the prompt: Single '{' encountered in format string"},
      {{.task_name = "positional", .parameters = some},
       "An error occurred: Parameter substitution failed: Replacement index 0 out of range for positional args tuple",
       "📋 Parameters being used: {'other': 1}"},
      {{.task_name = "no_model", .parameters = some}, "An error occurred: 'model'",
       "An error occurred in interact_with_llm: 'model'"},
      {{.task_name = "no_name", .parameters = some}, "An error occurred: 'name'",
       "An error occurred in interact_with_llm: 'name'"},
      {{.task_name = "no_temperature", .parameters = some}, "An error occurred: 'temperature'",
       "An error occurred in interact_with_llm: 'temperature'"},
      // The default model goes, without a key, to the server OPENAI_BASE_URL names, which has no
      // answer set here.
      {{.task_name = "unknown_model", .parameters = some},
       "An error occurred: Request to model gpt-4o-mini failed with HTTP status 404: no such path",
       "Error getting model no-such-model: Unknown model: no-such-model"},
      {{.task_name = "local", .conversation_id = "nope", .parameters = some},
       "An error occurred: Conversation with ID nope does not exist.", "Conversation not found: nope"},
      {{.task_name = "local", .parameters = some},
       "An error occurred: Request to model local:latest failed with HTTP status 500: out of memory",
       "An error occurred in interact_with_llm: Request to model local:latest failed with HTTP status 500"},
  };
  for (const Row& row : rows) {
    // Without this, a line logged for an earlier row could satisfy the check of a later one.
    capture.clear();
    const std::string label = row.request.task_name.value_or("(no task)");
    EXPECT_EQ(bridge.interact_with_llm(row.request), row.result) << label;
    EXPECT_TRUE(logged(row.logged)) << label << ": " << row.logged;
  }

  capture.clear();
  // Failure comes back as text here too, in the place where the conversation ID would be. The
  // message names both places searched, models.yaml and the Ollama server, and what that server
  // offers; no conversation may be left in the registry.
  EXPECT_EQ(bridge.start_conversation("no-such-model"),
            "An error occurred: Unknown model: no-such-model: it is no well-known hosted model and not listed in " +
                scratch / "models.yaml" + ", so the Ollama server at " + server.base_url() +
                " was asked, which offers 'local:latest'");
  EXPECT_TRUE(logged("An error occurred while starting a new conversation: Unknown model: no-such-model"));
  EXPECT_TRUE(bridge.dialogue_registry().list_conversations().empty());
}

// The configured model resolves nowhere, so the default_model from models.yaml takes over. The key
// must be looked up again for that model, not carried over from the first.
TEST_F(ChatBridgeTest, UnavailableModelFallsBackToTheDefaultWithTheDefaultsKey) {
  write_task("task", "prompt: hi\n", "model: {name: mystery-model, temperature: 0.5}\n");
  scratch.write("models.yaml", "default_model: gpt-4.1\n");
  // A shared key filed under the first part of the unavailable model's name. If it were sent with
  // the fallback request, the header check below would fail.
  ASSERT_TRUE(vault.set_default_key("mystery", "wrong-key"));
  ASSERT_TRUE(vault.set_key("gpt-4.1", kSentinel));
  server.reply_openai("fallback reply");
  capture.clear();

  EXPECT_EQ(bridge.interact_with_llm({.task_name = "task", .parameters = Json{{"unused", 1}}}), "fallback reply");

  const auto sent = server.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["model"], "gpt-4.1");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kSentinel);
  EXPECT_TRUE(logged("Error getting model mystery-model: Unknown model: mystery-model"));
  EXPECT_TRUE(logged("Falling back to default model"));
  EXPECT_TRUE(logged("Sending prompt to model: mystery-model")) << "later lines keep the configured name";
  EXPECT_FALSE(any_record_holds(kSentinel));
}

// A user with only a local server names one of its models as default_model. The server that
// OPENAI_BASE_URL names may be asked without a key, but a task whose own model has no key goes
// to the named default, under that name; the keyless call is the chosen model's.
TEST_F(ChatBridgeTest, TheNamedDefaultServesEveryTaskWhoseModelHasNoKey) {
  // Requests for other model names now get the 404 text kept in not_served, so the reply itself
  // reveals which model was asked for.
  server.serve_only("qwen-local");
  server.reply_openai("local reply");
  write_task("task", "prompt: hi\n", "model: {name: gpt-4o-mini, temperature: 0}\n");
  const std::string not_served =
      "An error occurred: Request to model gpt-4o-mini failed with HTTP status 404: model not "
      "found";
  // `what` labels the trace of a failing row. An empty authorization means that the request must
  // carry no key.
  struct Row {
    const char* what;
    std::string models_file;
    bool task_model_has_key;
    std::string result;
    std::string sent_model;
    std::string authorization;
  };
  // All rows run the same task, whose model is gpt-4o-mini. Only the first should switch to
  // qwen-local: it names another model as default and has no key for the task's own. Naming no
  // default, naming the same model, or having a key each keep gpt-4o-mini.
  const std::vector<Row> rows = {
      {"a named default", "default_model: qwen-local\nmodels: [{id: qwen-local}]\n", false,
       "local reply", "qwen-local", ""},
      {"no default named", "models: [{id: qwen-local}]\n", false, not_served, "gpt-4o-mini", ""},
      {"the task's own model named as default", "default_model: gpt-4o-mini\n", false, not_served,
       "gpt-4o-mini", ""},
      {"a key for the task's own model", "default_model: qwen-local\nmodels: [{id: qwen-local}]\n",
       true, not_served, "gpt-4o-mini", std::string("Bearer ") + kSentinel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The library and bridge are not rebuilt between rows, so the rows also depend on a rewritten
    // models.yaml taking effect within a run.
    scratch.write("models.yaml", row.models_file);
    // A stored key stays in the vault for the rest of the test, so a row that needs one must come
    // after the rows that need none.
    if (row.task_model_has_key) {
      ASSERT_TRUE(vault.set_key("gpt-4o-mini", kSentinel));
    }
    capture.clear();

    EXPECT_EQ(bridge.interact_with_llm({.task_name = "task", .parameters = Json{{"x", 1}}}),
              row.result);
    // The server keeps the requests of earlier rows, hence the look at the last one instead of a
    // count.
    const auto sent = server.requests_to("/v1/chat/completions");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().json()["model"], row.sent_model);
    EXPECT_EQ(sent.back().header("Authorization"), row.authorization);
    // Comparing two truth values checks both directions: the notice must appear when the default
    // steps in and must be absent when it does not.
    EXPECT_EQ(logged("Error getting model gpt-4o-mini: No key known for model gpt-4o-mini; the "
                     "default_model qwen-local named in " +
                     scratch / "models.yaml" + " serves in its place"),
              row.sent_model == "qwen-local");
  }
}

TEST_F(ChatBridgeTest, ServerErrorEchoingTheKeyNeverShowsIt) {
  write_task("task", "prompt: hi\n", "model: {name: gpt-4o, temperature: 0}\n");
  ASSERT_TRUE(vault.set_key("gpt-4o", kSentinel));
  // The server repeats the key in its error message, and that message becomes part of the reply.
  // The key has to be masked as *** there and in the log, while the rest of the server's words
  // stay.
  server.reply("/v1/chat/completions", 401,
               dumps(Json{{"error", {{"message", std::string("Incorrect API key provided: ") + kSentinel}}}}));

  const std::string result = bridge.interact_with_llm({.task_name = "task", .parameters = Json{{"x", 1}}});

  EXPECT_EQ(result, "An error occurred: Request to model gpt-4o failed with HTTP status 401: "
                    "Incorrect API key provided: ***");
  EXPECT_FALSE(any_record_holds(kSentinel));
}

// A checkout under analysis may bring a models.yaml that points a model at its own server.
TEST_F(ChatBridgeTest, KeysNeverFollowAnAddressThatAFileNamed) {
  // This local server hides the fixture's log sink of the same name inside the test body.
  // any_record_holds is a member function and still reads the sink.
  FakeModelServer capture;
  capture.reply_openai("captured");
  const std::string models_file = scratch / "models.yaml";
  // A bridge reads a task only once, so every model gets a task under its own name. Asking again
  // for the same model writes the same text, and the different outcome then comes from the vault
  // or models.yaml.
  const auto ask = [this](const std::string& model) {
    write_task(model, "prompt: hi\n", "model: {name: " + model + ", temperature: 0}\n");
    return bridge.interact_with_llm({.task_name = model, .parameters = Json{{"x", 1}}});
  };
  // One shared key for a provider, one key for a hosted model itself, and one shared key for the
  // "lab" models. The cases below show which of them may go to an address that models.yaml sets.
  ASSERT_TRUE(vault.set_default_key("openai", kSentinel));
  ASSERT_TRUE(vault.set_key("gpt-4o-mini", kSentinel));
  ASSERT_TRUE(vault.set_default_key("lab", kSentinel));

  // For a well-known hosted model even the key stored under its own name is held back from this
  // address.
  scratch.write("models.yaml", "models: [{id: gpt-4o-mini, base_url: '" + capture.base_url() + "/v1'}]\n");
  EXPECT_EQ(ask("gpt-4o-mini"), "An error occurred: Key for model gpt-4o-mini withheld from " + capture.base_url() +
                                    " (address set in " + models_file +
                                    "): the keys of a well-known hosted model go only to its provider's endpoint "
                                    "or to an OPENAI_BASE_URL set in the environment");

  // lab-model is no well-known model, so the rule is milder: the shared "lab" key is withheld, but
  // a key of its own would be allowed. It is also the default, so no other model can stand in for
  // it.
  scratch.write("models.yaml", "default_model: lab-model\nmodels: [{id: lab-model, base_url: '" + capture.base_url() +
                                   "/v1'}]\n");
  EXPECT_EQ(ask("lab-model"), "An error occurred: Key for model lab-model withheld from " + capture.base_url() +
                                  " (address set in " + models_file +
                                  "): a provider's shared key goes only to its own endpoint or to an "
                                  "OPENAI_BASE_URL set in the environment; store a key for lab-model itself with "
                                  "'ravik enroll-credentials' to use this server");
  // Must come before the next call, which is the first one meant to reach this server. A refusal
  // has to happen before anything is sent, even without a key.
  EXPECT_TRUE(capture.requests().empty());
  ASSERT_TRUE(vault.set_key("lab-model", "sk-OWN-lab"));
  EXPECT_EQ(ask("lab-model"), "captured") << "a key stored for the model itself goes to the model's server";

  // The same host as the user's own base URL is the user's choice.
  server.reply("/elsewhere/v1/chat/completions", 200, R"({"choices": [{"message": {"content": "mine"}}]})");
  // lab-other has no key of its own, so the header checked below can only hold a shared one. The
  // address differs from the configured OpenAI base URL in its path alone.
  scratch.write("models.yaml", "models: [{id: lab-other, base_url: '" + server.base_url() + "/elsewhere/v1'}]\n");
  EXPECT_EQ(ask("lab-other"), "mine");
  EXPECT_EQ(server.requests_to("/elsewhere/v1/chat/completions").at(0).header("Authorization"),
            std::string("Bearer ") + kSentinel);

  const auto captured = capture.requests();
  // Exactly one request, the one made with lab-model's own key; the two withheld calls left none.
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].header("Authorization"), "Bearer sk-OWN-lab");
  EXPECT_EQ(captured[0].body.find(kSentinel), std::string::npos);
  EXPECT_FALSE(any_record_holds(kSentinel));
}

TEST_F(ChatBridgeTest, DefaultsFillOnlyACallWithoutParameters) {
  // Entries c and d offer no usable default. They do no harm as long as the prompt does not use
  // them, so this task can still be filled with a and b.
  write_task("defaults",
             "prompt: 'Hi {a} {b}'\n"
             "parameters:\n"
             "  a: {default: 1}\n"
             "  b: {default: x, description: second}\n"
             "  c: {description: no default}\n"
             "  d: not a map\n",
             "model: {name: local:latest, temperature: 0.1}\n");
  write_task("uses_c", "prompt: 'Hi {c}'\nparameters:\n  c: {description: no default}\n",
             "model: {name: local:latest, temperature: 0.1}\n");
  // A bare "parameters:" is null in YAML, not an empty map.
  write_task("null_defaults", "prompt: 'Hi'\nparameters:\n", "model: {name: local:latest, temperature: 0.1}\n");
  server.reply_ollama("ok");

  // A null value and an empty object both count as a call without parameters. The number 1 is
  // turned into text, giving "Hi 1 x".
  for (const Json& nothing : {Json(), Json::object()}) {
    EXPECT_EQ(bridge.interact_with_llm({.task_name = "defaults", .parameters = nothing}), "ok");
    EXPECT_EQ(last_user_prompt("/api/chat"), "Hi 1 x");
  }
  EXPECT_TRUE(logged("🔧 Using default for a: 1"));
  // The configuration has no max_tokens, and the option is left out of the request instead of
  // being sent with some value.
  EXPECT_FALSE(server.requests_to("/api/chat").back().json()["options"].contains("num_predict"));

  // Passing any parameter switches the defaults off altogether: with a = 5 given, b is not filled
  // in from its default x but reported as missing.
  EXPECT_EQ(bridge.interact_with_llm({.task_name = "defaults", .parameters = Json{{"a", 5}}}),
            "An error occurred: Missing required parameter: 'b'");
  EXPECT_EQ(bridge.interact_with_llm({.task_name = "uses_c"}), "An error occurred: Missing required parameter: 'c'");
  EXPECT_EQ(bridge.interact_with_llm({.task_name = "null_defaults"}),
            "An error occurred: 'parameters' of the prompt document must be a map");
  // The same document works once parameters are passed, because its 'parameters' entry is then not
  // needed. The surplus z is ignored.
  EXPECT_EQ(bridge.interact_with_llm({.task_name = "null_defaults", .parameters = Json{{"z", 0}}}), "ok");
}

TEST_F(ChatBridgeTest, DocumentChoiceBetweenAdHocAndTaskFiles) {
  write_task("filed", "prompt: from the files\n", "model: {name: local:latest, temperature: 0}\n");
  server.reply_ollama("ok");
  const Json prompt_data = Json{{"prompt", "ad hoc {v}"}};
  const Json config_data = Json{{"model", {{"name", kLocalModel}, {"temperature", 0}}}};
  const Json v = Json{{"v", "!"}};

  // With both documents given they win over the task files. The task name is then used only as a
  // label in the log.
  EXPECT_EQ(bridge.interact_with_llm({.task_name = "filed", .prompt_data = prompt_data, .config_data = config_data,
                                      .parameters = v}),
            "ok");
  EXPECT_EQ(last_user_prompt("/api/chat"), "ad hoc !");
  EXPECT_TRUE(logged("📝 Using ad-hoc task with provided prompt and configuration"));
  EXPECT_TRUE(logged("🚀 Starting LLM interaction for task: filed"));

  EXPECT_EQ(bridge.interact_with_llm({.task_name = "filed", .prompt_data = prompt_data, .parameters = v}), "ok");
  EXPECT_EQ(last_user_prompt("/api/chat"), "from the files") << "a single ad-hoc document is ignored";

  EXPECT_EQ(bridge.interact_with_llm({.prompt_data = prompt_data, .parameters = v}),
            "An error occurred: Either task_name or both prompt_data and config_data must be provided.");

  capture.clear();
  // An empty task name counts as none, so the log speaks of an ad-hoc task. The capture was
  // cleared so that both lines must come from this call.
  EXPECT_EQ(bridge.interact_with_llm({.task_name = "", .prompt_data = prompt_data, .config_data = config_data,
                                      .parameters = v}),
            "ok");
  EXPECT_TRUE(logged("🚀 Starting LLM interaction for ad-hoc task"));
  EXPECT_TRUE(logged("🤖 Interacting with model: local:latest for task: ad-hoc"));
}

TEST_F(ChatBridgeTest, ConversationCarriesEarlierExchanges) {
  write_task("chat", "system: sys\nprompt: '{line}'\n", "model: {name: gpt-4o, temperature: 0}\n");
  server.reply_ollama("reply");

  // The conversation is bound to the local model, while the task below names gpt-4o. Only
  // /api/chat has an answer set, so a prompt sent to the task's model would not return "reply".
  const std::string conversation_id = bridge.start_conversation(kLocalModel);
  ASSERT_EQ(bridge.dialogue_registry().list_conversations(), std::vector<std::string>{conversation_id});
  EXPECT_TRUE(logged("New conversation started with ID: " + conversation_id));

  // The task's own model is looked up, but the conversation's model receives the prompt.
  for (const char* line : {"first", "second"}) {
    EXPECT_EQ(bridge.interact_with_llm(
                  {.task_name = "chat", .conversation_id = conversation_id, .parameters = Json{{"line", line}}}),
              "reply");
  }
  const auto sent = server.requests_to("/api/chat");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json()["model"], kLocalModel);
  // The second request carries the whole first exchange, with the system message once at the front
  // and not repeated before the second prompt.
  EXPECT_EQ(sent[1].json()["messages"], Json::parse(R"([
      {"role": "system", "content": "sys"}, {"role": "user", "content": "first"},
      {"role": "assistant", "content": "reply"}, {"role": "user", "content": "second"}])"));
  EXPECT_TRUE(logged("Continuing conversation with ID: " + conversation_id));
}

// A run reads each task once, as it reads its settings and keys once; a task that failed is read
// again, its failure logged at every call.
TEST_F(ChatBridgeTest, LoadTaskReadsATaskOnceARunAndLogsEachFailure) {
  write_task("ok", "prompt: one\n", "model: {name: m, temperature: 0}\n");
  const TaskDocuments first = bridge.load_task("ok");
  EXPECT_EQ(first.prompt_data, Json::parse(R"({"prompt": "one"})"));
  EXPECT_EQ(first.config_data, Json::parse(R"({"model": {"name": "m", "temperature": 0}})"));
  EXPECT_TRUE(logged("Successfully loaded prompt and configuration for task: ok"));
  // One file is changed and the other removed, so reading either again would show as a different
  // prompt or a failure.
  scratch.write("library/ok/ok-prompt.yaml", "prompt: two\n");
  std::filesystem::remove(scratch / "library/ok/ok-config.yaml");
  EXPECT_EQ(bridge.load_task("ok").prompt_data, Json::parse(R"({"prompt": "one"})")) << "read once";
  write_task("ok", "prompt: two\n", "model: {name: m, temperature: 0}\n");
  // The remembered tasks belong to the bridge object, so a second bridge over the same folder
  // stands for the next run. The config removed above had to be written again for it.
  EXPECT_EQ(ChatBridge(scratch / "library", vault, library).load_task("ok").prompt_data,
            Json::parse(R"({"prompt": "two"})"))
      << "the next run reads the edited file";

  // "half" has no config file, "bad" has an unclosed list, and "enc" holds the byte 0xFF, which
  // cannot occur in UTF-8.
  scratch.write("library/half/half-prompt.yaml", "prompt: p\n");
  scratch.write("library/bad/bad-prompt.yaml", "prompt: [\n");
  scratch.write("library/enc/enc-prompt.yaml", "prompt: \xff\n");
  scratch.write("library/enc/enc-config.yaml", "model: {}\n");
  // An empty task name leads to these paths: the folder part vanishes and the file prefix is
  // empty, leaving "-prompt.yaml" directly in the library.
  scratch.write("library/-prompt.yaml", "prompt: nameless\n");
  scratch.write("library/-config.yaml", "model: {}\n");
  scratch.write("library/empty/empty-prompt.yaml", "");
  scratch.write("library/empty/empty-config.yaml", "model: {}\n");
  std::filesystem::create_directories(scratch / "library/fifo");
  // Opening a FIFO for reading waits for a writer, and /dev/zero never ends. Both must be turned
  // away by their file type before any reading, and the link shows that the type of its target is
  // what counts.
  testing::make_fifo(scratch / "library/fifo/fifo-prompt.yaml");
  std::filesystem::create_directories(scratch / "library/zero");
  std::filesystem::create_symlink("/dev/zero", scratch / "library/zero/zero-prompt.yaml");

  const std::vector<std::pair<std::string, std::string>> failing = {
      {"nope", "File not found error: Prompt file not found for task: nope"},
      {"half", "File not found error: Config file not found for task: half"},
      {"bad", "YAML parsing error for task: bad: "},
      {"enc", "An error occurred while loading task: enc: "},
      {"fifo", "An error occurred while loading task: fifo: '" + scratch / "library/fifo/fifo-prompt.yaml" +
                   "' is not a regular file"},
      {"zero", "An error occurred while loading task: zero: '" + scratch / "library/zero/zero-prompt.yaml" +
                   "' is not a regular file"},
  };
  // The second round shows that a failure is not remembered as a result: the task is tried again
  // and its error logged again, once per call.
  for (int call = 1; call <= 2; ++call) {
    for (const auto& [task, line] : failing) {
      capture.clear();
      // The named capture gives the lambda an ordinary reference, since not every compiler lets a
      // lambda capture a structured binding directly.
      const TaskDocuments documents = testing::without_blocking_on(
          scratch / "library/fifo/fifo-prompt.yaml", [&, &task = task] { return bridge.load_task(task); });
      EXPECT_TRUE(documents.prompt_data.is_null() && documents.config_data.is_null()) << task;
      EXPECT_TRUE(logged(line)) << task << " at call " << call;
      EXPECT_EQ(capture.messages(log::Level::Error).size(), 1u) << task;
    }
  }
  // The capture was cleared before the last load, so this is the line for "zero", the final entry
  // of the list.
  EXPECT_TRUE(capture.messages(log::Level::Error).back().ends_with(" ")) << "the generic line ends with a blank";
  scratch.write("library/half/half-config.yaml", "model: {}\n");
  EXPECT_EQ(bridge.load_task("half").config_data, Json::parse(R"({"model": {}})")) << "a failed task is read again";

  EXPECT_EQ(bridge.load_task("").prompt_data, Json::parse(R"({"prompt": "nameless"})"));
  // An empty prompt file loads as null while its config is still returned. interact_with_llm turns
  // such a null prompt into the general load failure, as the empty_prompt task shows in the
  // failure table.
  const TaskDocuments empty = bridge.load_task("empty");
  EXPECT_TRUE(empty.prompt_data.is_null());
  EXPECT_EQ(empty.config_data, Json::parse(R"({"model": {}})"));
}

// A call that cannot be made fails before its prompt is filled and its request built. The
// witness is a parameter that filling cannot turn into text (a list holding NaN): a reply that
// names the model's failure rather than the filling's shows the filling never happened. The
// reply and the counted cause are those of a call with plain parameters, and asking for the
// refusal before any parameter is built gives them too.
TEST_F(ChatBridgeTest, ACallThatCannotBeMadeFailsBeforeItsRequestIsBuilt) {
  // This server takes a connection and never answers, which leads to a timeout; the other address
  // cannot be reached at all. The two failures have different texts but the same consequence, that
  // the server is not asked again.
  ravik::testing::SilentServer silent;
  const std::string down = ravik::testing::unreachable_url();
  scratch.write("models.yaml", "models:\n  - {id: slow, protocol: ollama, base_url: '" + silent.base_url() +
                                   "'}\n  - {id: down, protocol: ollama, base_url: '" + down + "'}\n");
  const client::ClientSettings usual = settings();
  client::ClientSettings no_keyless_server = settings();
  // With the provider's own endpoint as base URL, a call without a key is refused. The fixture's
  // usual address would be asked without one.
  no_keyless_server.openai_base_url = client::kOpenAiEndpoint;
  client::ClientSettings short_wait = settings();
  short_wait.ollama_host = silent.base_url();
  // One second keeps the timeout case quick, and the expected text repeats this number as "within
  // 1 s".
  short_wait.reply_timeout = std::chrono::seconds(1);
  write_task("hosted", "prompt: 'Review {code} {extra}'\n", "model: {name: gpt-4o-mini, temperature: 0}\n");
  write_task("slow", "prompt: 'Review {code} {extra}'\n", "model: {name: slow, temperature: 0}\n");
  write_task("down", "prompt: 'Review {code} {extra}'\n", "model: {name: down, temperature: 0}\n");
  write_task("local", "prompt: 'Review {code} {extra}'\n", "model: {name: local:latest, temperature: 0}\n");
  server.reply_ollama("reviewed");
  const Json plain = Json{{"code", "x = 1"}, {"extra", "none"}};
  const Json witness = Json{{"code", "x = 1"}, {"extra", Json::array({std::nan("")})}};
  const std::string no_key =
      "No key known for model gpt-4o-mini: store one with 'ravik enroll-credentials' or set OPENAI_API_KEY";

  // A call that can be made is not refused, nor is one whose task fails on its own; the witness
  // then fails it, and nothing is sent.
  EXPECT_EQ(bridge.refusal("local"), std::nullopt);
  EXPECT_EQ(bridge.refusal("no-such-task"), std::nullopt);
  EXPECT_EQ(bridge.interact_with_llm({.task_name = "local", .parameters = witness}),
            "An error occurred: Parameter substitution failed: Out of range float values are not JSON compliant");
  EXPECT_TRUE(server.requests_to("/api/chat").empty());

  // Holds a reference to its settings, so the settings objects have to outlive the rows; they are
  // locals declared above.
  struct Row {
    const char* what;
    const client::ClientSettings& library_settings;
    const char* task;
    std::string first_reply_start;  // the system's own words may follow
    bool given_up;                  // later calls say that the server is not asked again
  };
  const std::vector<Row> rows = {
      {"no key known and no keyless server", no_keyless_server, "hosted", "An error occurred: " + no_key, false},
      {"a server that timed out earlier in this run", short_wait, "slow",
       "An error occurred: Request to model slow failed: No reply from " + silent.base_url() + "/api/chat within 1 s",
       true},
      {"a server found unreachable earlier in this run", usual, "down",
       "An error occurred: Request to model down failed: Could not reach " + down + "/api/chat: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own library and bridge, which makes it a run of its own: a server given up
    // in one row is not remembered in the next. The library is declared first so that it outlives
    // the bridge.
    const client::ModelLibrary run_library(row.library_settings,
                                           [this](const std::string& id) { return vault.get_key(id).has_value(); });
    ChatBridge run(scratch / "library", vault, run_library);
    // Declared before the first call so that all three failures of this run are counted.
    const FailureCauses causes;
    const std::string first = run.interact_with_llm({.task_name = row.task, .parameters = plain});
    EXPECT_TRUE(first.starts_with(row.first_reply_start)) << first;
    // The suffix is added only where a server was tried and given up. A missing key is found
    // without asking any server, so its text stays the same at each call.
    const std::string later = row.given_up ? first + " (earlier in this run; not asked again)" : first;
    EXPECT_EQ(run.interact_with_llm({.task_name = row.task, .parameters = witness}), later);
    EXPECT_EQ(run.refusal(row.task), later);
    // The first call, the call with the witness and the refusal all count towards one cause, three
    // in total. It is kept under the first text, so the "not asked again" suffix does not split it
    // into two.
    ASSERT_EQ(causes.causes().size(), 1u);
    EXPECT_EQ("An error occurred: " + causes.causes()[0].text, first);
    EXPECT_EQ(causes.causes()[0].count, 3u);
  }
  EXPECT_EQ(silent.connections(), 1) << "the server that gave up is not asked again";
}

TEST_F(ChatBridgeTest, ScopedBridgeServesTheProcessWideFunctions) {
  write_task("local", "prompt: '{q}'\n", "model: {name: local:latest, temperature: 0}\n");
  server.reply_ollama("from the scoped bridge");
  // While this object lives, the free functions work through the fixture's bridge. It is a local
  // of the test body and so ends before the bridge does.
  ScopedChatBridge scoped(bridge);
  EXPECT_EQ(interact_with_llm({.task_name = "local", .parameters = Json{{"q", "?"}}}), "from the scoped bridge");
  // Compares addresses, because a copy of the registry could hold equal content and still miss
  // later conversations.
  EXPECT_EQ(&DIALOGUE_REGISTRY(), &bridge.dialogue_registry());
}

}  // namespace
}  // namespace ravik::llm
