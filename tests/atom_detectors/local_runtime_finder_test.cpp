/*
 * Checks how Ollama use is found in Python source: HTTP posts and command runs go in as text and
 * come back as one JSON map per find. Most tests go through detect, which parses the text, judges
 * the calls and merges near-duplicates; text that does not parse is scanned with a regex instead,
 * and its finds stay unmerged. Other tests call single steps directly: the score, the pair test,
 * the de-duplication and the scan. Two random tests hold the de-duplication against a slow
 * reference written here. Log checks read the fixture's capture, which collects messages for the
 * length of one test.
 */
#include "ravik/atom_detectors/local_runtime_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ravik/base/regex.h"
#include "ravik/log.h"
#include "tests/llm/scratch_log.h"

namespace ravik::atom_detectors {
namespace {

// Both constants include the Python quotes, so they paste in as whole literals. A case that needs
// another kind of string puts a letter in front: "f" before kGenerate makes an f-string, "b" makes
// bytes.
constexpr const char* kGenerate = "\"http://localhost:11434/api/generate\"";
constexpr const char* kChat = "\"http://localhost:11434/api/chat\"";

std::string post(const std::string& arguments) { return "requests.post(" + arguments + ")"; }

// Each detection as [line, pattern_type, model, confidence]: the parts that differ between finds.
Json compact(const std::vector<Json>& detections) {
  // The id is left out although it differs too: it is new on each run, so no expected table could
  // name it.
  Json out = Json::array();
  for (const Json& d : detections) {
    out.push_back(Json::array({d["line_number"], d["pattern_type"], d["model"], d["confidence"]}));
  }
  return out;
}

// A detection-form map as the de-duplication reads it; "pattern_type" tells the maps apart.
Json atom(int line, Json model, double confidence, const std::string& tag, const std::string& provider = "ollama",
          const std::string& framework = "ollama") {
  // The tag goes into both id and pattern_type. The helper tags reads the first and compact the
  // second, so either can show which map survived. The keys go in in the order the finder's own
  // maps have.
  Json map = Json::object();
  map["id"] = tag;
  map["provider"] = provider;
  map["model"] = std::move(model);
  map["framework"] = framework;
  map["confidence"] = confidence;
  map["detector"] = "LocalRuntimeFinder";
  map["pattern_type"] = tag;
  map["line_number"] = line;
  return map;
}

// The ids stay in list order, so comparing two results checks the order of the survivors as well
// as which ones they are.
std::vector<std::string> tags(const std::vector<Json>& atoms) {
  std::vector<std::string> out;
  for (const Json& a : atoms) out.push_back(a["id"].get<std::string>());
  return out;
}

class LocalRuntimeFinderTest : public ::testing::Test {
 protected:
  std::vector<Json> detect(const std::string& source) const { return finder.detect(source); }

  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      // Other loggers may write to the same capture; without the name check their records would
      // upset the tests that count messages or expect none.
      if (record.logger == "ravik.atom_detectors.local_runtime_finder" && record.level == level) {
        out.push_back(record.message);
      }
    }
    return out;
  }

  ravik::testing::ScratchLog log_folder;
  // Declared before finder, so it is built earlier and destroyed later than the object whose
  // messages it collects.
  log::CaptureSink capture;
  const LocalRuntimeFinder finder;
};

TEST_F(LocalRuntimeFinderTest, PostFindingHoldsTheDetectionFormInKeyOrderWithAFreshId) {
  const std::string source = "import requests\n" + std::string(10, '\n') +
                             post(std::string(kGenerate) + ", json={\"model\": \"tinyllama\"}") + "\n";
  const std::vector<Json> first = detect(source);
  ASSERT_EQ(first.size(), 1u);
  const Json& found = first[0];
  std::vector<std::string> keys;
  for (const auto& entry : found.items()) keys.push_back(entry.key());
  // The keys are compared as a list because their order is part of the form: the serialised text
  // and the debug message below both follow it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "model", "framework", "confidence", "detector",
                                            "pattern_type", "line_number"}));
  Json without_id = found;
  without_id.erase("id");
  EXPECT_EQ(dumps(without_id),
            R"({"provider": "ollama", "model": "tinyllama", "framework": "ollama", "confidence": 1.0, )"
            R"("detector": "LocalRuntimeFinder", "pattern_type": "ollama_generate_api", "line_number": 12})");
  // In the text of a random UUID the third group starts with 4, the version, and the fourth with
  // 8, 9, a or b, the variant. Other kinds of UUID fail this pattern.
  EXPECT_TRUE(Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
                  .full_match(found["id"].get<std::string>()));

  // The same finder reads the same text again: everything but the id must repeat, so no state may
  // carry over from the first run into the find.
  const std::vector<Json> second = detect(source);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0]["id"], found["id"]);
  Json second_without_id = second[0];
  second_without_id.erase("id");
  EXPECT_EQ(second_without_id, without_id);

  const auto debug = messages(log::Level::Debug);
  ASSERT_FALSE(debug.empty());
  // The message shows the map the way Python prints a dict, with single quotes and 1.0 rather than
  // 1. It must carry the id of the returned map, so that a log line can be matched to its find.
  EXPECT_EQ(debug[0], "Detected Ollama LLM usage: {'id': '" + found["id"].get<std::string>() +
                          "', 'provider': 'ollama', 'model': 'tinyllama', 'framework': 'ollama', "
                          "'confidence': 1.0, 'detector': 'LocalRuntimeFinder', "
                          "'pattern_type': 'ollama_generate_api', 'line_number': 12}");
}

TEST_F(LocalRuntimeFinderTest, HttpPostsAreReadFromTheirLiteralUrlAndBody) {
  const struct {
    std::string source;
    // A literal model lifts the score to 1.0; without one it depends on the endpoint: 0.95 for
    // generate and chat, 0.6 for tags and pull, 0.8 for show and delete. So tags scores 0.6 alone
    // and 1.0 with json={'model': 'x'}. The literal 'unknown' equals the placeholder for a missing
    // model and stays at 0.95.
    std::string expected;  // compact form
  } cases[] = {
      // The URL: a text literal in the first positional place, naming one of the endpoints.
      {post(kGenerate), R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post(kChat), R"([[1, "ollama_chat_api", "unknown", 0.95]])"},
      {post("'http://h:11434/api/tags'"), R"([[1, "ollama_model_list", "unknown", 0.6]])"},
      {post("'http://h:11434/api/pull'"), R"([[1, "ollama_model_pull", "unknown", 0.6]])"},
      {post("'http://h:11434/api/show'"), R"([[1, "ollama_api", "unknown", 0.8]])"},
      {post("'http://h:11434/api/delete'"), R"([[1, "ollama_api", "unknown", 0.8]])"},
      {post("'http://h:11434/api/generate/more?stream=1'"), R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post("'ftp:11434/api/chat'"), R"([[1, "ollama_chat_api", "unknown", 0.95]])"},
      {post("\"http://h:114\" \"34/api/generate\""), R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post("\"http://h\\x3a11434/api/chat\""), R"([[1, "ollama_chat_api", "unknown", 0.95]])"},
      {"(requests).post(" + std::string(kGenerate) + ")", R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post("'http://h:11434/api/version'"), "[]"},
      {post("'http://h:8080/api/generate'"), "[]"},
      {post("'http://h:11434/API/chat'"), "[]"},
      {post("url"), "[]"},
      {post("url=" + std::string(kGenerate)), "[]"},
      {post("f" + std::string(kGenerate)), "[]"},
      {post("\"http://h:\" + \"11434/api/generate\""), "[]"},
      {post("\"%s:11434/api/generate\" % host"), "[]"},
      {post("b" + std::string(kGenerate)), "[]"},
      {post("*urls"), "[]"},
      {post(""), "[]"},
      // The callee: exactly requests.post.
      {"r.post(" + std::string(kGenerate) + ")", "[]"},
      {"post(" + std::string(kGenerate) + ")", "[]"},
      {"client.post(" + std::string(kGenerate) + ")", "[]"},
      {"requests.get(" + std::string(kGenerate) + ")", "[]"},
      {"requests.request('POST', " + std::string(kGenerate) + ")", "[]"},
      {"Requests.post(" + std::string(kGenerate) + ")", "[]"},
      {"self.requests.post(" + std::string(kGenerate) + ")", "[]"},
      // The model: the first literal "model" entry of a json= map literal.
      {post(std::string(kGenerate) + ", json={'model': 'llama3', 'model': 'second'}"),
       R"([[1, "ollama_generate_api", "llama3", 1.0]])"},
      {post(std::string(kGenerate) + ", json={'model': name, 'model': 'literal'}"),
       R"([[1, "ollama_generate_api", "literal", 1.0]])"},
      {post(std::string(kGenerate) + ", json={**defaults, 'model': 'after'}"),
       R"([[1, "ollama_generate_api", "after", 1.0]])"},
      {post(std::string(kGenerate) + ", json={'model': name}"), R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post(std::string(kGenerate) + ", json=body"), R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post(std::string(kGenerate) + ", json=dict(model='x')"), R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post(std::string(kGenerate) + ", data={'model': 'x'}"), R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post(std::string(kGenerate) + ", **{'json': {'model': 'x'}}"),
       R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
      {post("'http://h:11434/api/tags', json={'model': 'x'}"), R"([[1, "ollama_model_list", "x", 1.0]])"},
      {post("'http://h:11434/api/show', json={'model': 'x'}"), R"([[1, "ollama_api", "x", 1.0]])"},
      {post(std::string(kGenerate) + ", json={'model': 3}"), R"([[1, "ollama_generate_api", 3, 1.0]])"},
      {post(std::string(kGenerate) + ", json={'model': 'Unknown'}"),
       R"([[1, "ollama_generate_api", "Unknown", 1.0]])"},
      {post(std::string(kGenerate) + ", json={'model': ''}"), R"([[1, "ollama_generate_api", "", 1.0]])"},
      {post(std::string(kGenerate) + ", json={'model': 'unknown'}"),
       R"([[1, "ollama_generate_api", "unknown", 0.95]])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(detect(c.source)), Json::parse(c.expected)) << c.source;
  }
}

TEST_F(LocalRuntimeFinderTest, LiteralModelsThatJsonCannotHoldAreKeptAsText) {
  const struct {
    std::string literal;
    Json model;
  } cases[] = {
      {"b'llama3'", "llama3"},
      {"b'\\xff'", "b'\\xff'"},
      {"1j", "1j"},
      {"...", "..."},
      {"18446744073709551616", "18446744073709551616"},
      {"9223372036854775808", "9223372036854775808"},
      {"9223372036854775807", 9223372036854775807LL},
      {"1e999", "1e999"},
      {"'\\ud800'", "'\\ud800'"},
      {"1.5", 1.5},
      {"True", true},
      {"None", nullptr},
      {"0x1F", 31},
      {"'caf\\xe9'", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const std::vector<Json> found = detect(post(std::string(kGenerate) + ", json={'model': " + c.literal + "}"));
    ASSERT_EQ(found.size(), 1u) << c.literal;
    EXPECT_EQ(found[0]["model"], c.model) << c.literal;
    // None and True count as known models as well: the score drops for the text "unknown", not for
    // values that are empty or not text.
    EXPECT_EQ(found[0]["confidence"], 1.0) << c.literal;
    // Comparing equal does not prove that a map can be written out, so serialising is tried on its
    // own.
    EXPECT_NO_THROW(dumps(found[0])) << c.literal;
  }
}

// The first argument must be a list literal that starts with the text 'ollama'. The model is the
// first literal that directly follows a 'pull': in ['ollama', 'pull', name, 'pull', 'second'] the
// variable is passed over and the second pull gives "second", while in ['ollama', 'pull', 'pull',
// 'x'] the second 'pull' is itself the model. The score is 0.9 with or without a model.
TEST_F(LocalRuntimeFinderTest, OllamaCommandRunsNameTheModelOnlyAfterPull) {
  const struct {
    std::string source;
    std::string expected;
  } cases[] = {
      {"subprocess.run(['ollama', 'pull', 'tinyllama'])", R"([[1, "ollama_subprocess", "tinyllama", 0.9]])"},
      {"subprocess.call(['ollama', 'list'])", R"([[1, "ollama_subprocess", "unknown", 0.9]])"},
      {"subprocess.Popen(['ollama', 'pull'])", R"([[1, "ollama_subprocess", "unknown", 0.9]])"},
      {"subprocess.run(['ollama', 'run', 'tinyllama'])", R"([[1, "ollama_subprocess", "unknown", 0.9]])"},
      {"subprocess.run(['ollama', 'pull', name, 'pull', 'second'])",
       R"([[1, "ollama_subprocess", "second", 0.9]])"},
      {"subprocess.run(['ollama', 'pull', 'pull', 'x'])", R"([[1, "ollama_subprocess", "pull", 0.9]])"},
      {"subprocess.run(['ollama', 'pull', b'bytes'], check=True)", R"([[1, "ollama_subprocess", "bytes", 0.9]])"},
      {"subprocess.run(['ollama', 'pull', 7])", R"([[1, "ollama_subprocess", 7, 0.9]])"},
      {"subprocess.run('ollama pull x', shell=True)", "[]"},
      {"subprocess.run(('ollama', 'pull', 'x'))", "[]"},
      {"subprocess.run(command)", "[]"},
      {"subprocess.run(args=['ollama', 'pull', 'x'])", "[]"},
      {"subprocess.run(['/usr/bin/ollama', 'pull', 'x'])", "[]"},
      {"subprocess.run([b'ollama', 'pull', 'x'])", "[]"},
      {"subprocess.run([])", "[]"},
      {"subprocess.run([*command])", "[]"},
      {"subprocess.check_output(['ollama', 'pull', 'x'])", "[]"},
      {"subprocess.RUN(['ollama', 'pull', 'x'])", "[]"},
      {"sp.run(['ollama', 'pull', 'x'])", "[]"},
      {"run(['ollama', 'pull', 'x'])", "[]"},
      // An HTTP post that names no endpoint is not tried as a command.
      {"requests.post(['ollama'])", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(detect(c.source)), Json::parse(c.expected)) << c.source;
  }
  // Messages pile up over the whole table. The newest one must come from a command run, although
  // the last row that finds one is followed by many that find nothing.
  EXPECT_FALSE(messages(log::Level::Debug).empty());
  EXPECT_TRUE(messages(log::Level::Debug).back().starts_with("Detected Ollama subprocess usage: {'id': '"));
}

TEST_F(LocalRuntimeFinderTest, CallsAreFoundWhereverTheyStandWithTheLineOfTheirFirstCharacter) {
  // A std::string copy, since two adjacent operands of + cannot both be plain character pointers.
  const std::string g = kGenerate;
  // The calls name different models on purpose. They stand so close together that equal models
  // would merge, and a missed call could not be told from a merged one.
  const std::string source =
      "import requests, subprocess\n"                                                          // 1
      "@register(requests.post(" + g + ", json={'model': 'decorator'}))\n"                    // 2
      "def f(a=requests.post(" + g + ", json={'model': 'default'})):\n"                       // 3
      "    return lambda: requests.post(" + g + ", json={'model': 'lambda'})\n"               // 4
      "class Client:\n"                                                                        // 5
      "    calls = [requests.post(" + g + ", json={'model': 'comprehension'}) for _ in x]\n"  // 6
      "    def run(self):\n"                                                                   // 7
      "        if False:\n"                                                                    // 8
      "            subprocess.run(['ollama', 'pull', 'dead code'])\n"                          // 9
      "        return\n"                                                                       // 10
      "        requests.post(" + g + ", json={'model': 'unreachable'})\n"                     // 11
      "print(requests.post(" + g + ", json={'model': 'argument'}).json())\n"                  // 12
      "requests.post(" + g + ", json={'model': 'outer', 'prompt': requests.post(" + g +
      ", json={'model': 'inner'}).text})\n"                                                   // 13
      "reply = requests.post(\n"                                                               // 14
      "    " + g + ",\n"                                                                       // 15
      "    json={'model': 'multi-line'},\n"                                                    // 16
      ")\n";                                                                                   // 17
  EXPECT_EQ(compact(detect(source)), Json::parse(R"([
      [2, "ollama_generate_api", "decorator", 1.0],
      [3, "ollama_generate_api", "default", 1.0],
      [4, "ollama_generate_api", "lambda", 1.0],
      [6, "ollama_generate_api", "comprehension", 1.0],
      [9, "ollama_subprocess", "dead code", 0.9],
      [11, "ollama_generate_api", "unreachable", 1.0],
      [12, "ollama_generate_api", "argument", 1.0],
      [13, "ollama_generate_api", "outer", 1.0],
      [13, "ollama_generate_api", "inner", 1.0],
      [14, "ollama_generate_api", "multi-line", 1.0]])"));
}

// Two equally confident posts on one line merge into the one visited first, so the survivor
// shows the visit order: breadth-first over the fields of Python's own syntax tree.
TEST_F(LocalRuntimeFinderTest, SameLineDuplicatesKeepTheOneVisitedFirst) {
  // Neither post has a json argument, so both score 0.95 with an unknown model and are duplicates
  // at distance 0. The endpoint is the one visible difference left to tell which of them stayed.
  const std::string g = post(kGenerate);
  const std::string c = post(kChat);
  const struct {
    std::string line;
    // Depth decides before position. In a = g; c both calls lie one level below their statement,
    // so g is visited first; in a = f(g); c the first one lies a level deeper, so c wins. For the
    // chain with or, a tree nested to the left would put c higher up and make it win; one flat
    // node keeps the text order.
    const char* survivor;
  } cases[] = {
      {"a = " + g + "; " + c, "ollama_generate_api"},
      {"a = f(" + g + "); " + c, "ollama_chat_api"},  // the shallower call first
      {"def h(a=" + g + ", *, b=" + c + "): pass", "ollama_chat_api"},  // keyword-only defaults first
      {"v = " + g + " or x or " + c, "ollama_generate_api"},  // one flat boolean chain
      {"d = {1: " + g + ", " + c + ": 2}", "ollama_chat_api"},  // all keys before all values
      {"z = " + g + " if " + c + " else 0", "ollama_chat_api"},  // the test first
      {"f(k=" + g + ", *" + c + ")", "ollama_chat_api"},  // positional arguments before keywords
      {"with " + g + " as a, " + c + " as b: pass", "ollama_generate_api"},
  };
  for (const auto& x : cases) {
    const std::vector<Json> found = detect(x.line + "\n");
    ASSERT_EQ(found.size(), 1u) << x.line;
    EXPECT_EQ(found[0]["pattern_type"], x.survivor) << x.line;
  }
}

TEST_F(LocalRuntimeFinderTest, TextThatDoesNotParseIsScannedAndReturnedUnmerged) {
  const std::string source = "print 'python 2'\n" + post(kGenerate) + "\n" + post(kGenerate) + "\n";
  EXPECT_EQ(compact(detect(source)),
            Json::parse(R"([[2, "ollama_generate_api", "unknown", 0.7],
                            [3, "ollama_generate_api", "unknown", 0.7]])"));
  const auto warnings = messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  // The start and the end of the message are fixed, while the parser's own reason between them is
  // left open. The end has the form of Python's syntax errors, with the line where parsing
  // stopped.
  EXPECT_TRUE(warnings[0].starts_with("Failed to parse content as Python: ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("(<unknown>, line 1)")) << warnings[0];
  EXPECT_TRUE(messages(log::Level::Info).empty()) << "the scan's maps are not de-duplicated";
}

// Text is not parsed when it cannot hold a detection, so these cases also check that nothing
// is missed wherever the names can hide.
TEST_F(LocalRuntimeFinderTest, OnlyTextThatFailsToParseIsScannedAndNoCallIsMissed) {
  // The score tells which way a text went: 0.7 comes from the scan, 0.9 or 0.95 from the parsed
  // tree. A post inside a comment is nothing to the parser but counts for the scan, so the same
  // kind of comment gives no find in a file that parses and one at 0.7 after the unclosed bracket.
  const struct {
    std::string source;
    std::string expected;
  } cases[] = {
      {"", "[]"},
      {"# " + post(kGenerate) + "\nx = \"" + post("'http://h:11434/api/chat'") + "\"\n", "[]"},
      {"x = (1 +\n# " + post(kGenerate) + "\n", R"([[2, "ollama_generate_api", "unknown", 0.7]])"},
      {"print 'python 2'\n'''" + post("'http://h:11434/api/chat'") + "'''\n",
       R"([[2, "ollama_chat_api", "unknown", 0.7]])"},
      {"x = f\"{" + post("'http://h:11434/api/chat'") + "}\"\n", R"([[1, "ollama_chat_api", "unknown", 0.95]])"},
      {"'''Docs.'''\nx = [subprocess.run(['ollama', 'pull', 'm'])]\n", R"([[2, "ollama_subprocess", "m", 0.9]])"},
      // Identifiers are folded to NFKC, so these are the names requests and subprocess.
      {"\xEF\xBD\x92" "equests.post(" + std::string(kChat) + ")\n", R"([[1, "ollama_chat_api", "unknown", 0.95]])"},
      {"\xEF\xBD\x93\xEF\xBD\x95\xEF\xBD\x82" "process.run(['ollama'])\n",
       R"([[1, "ollama_subprocess", "unknown", 0.9]])"},
      {"x = 1\r" + post(kChat) + "\r", R"([[2, "ollama_chat_api", "unknown", 0.95]])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(detect(c.source)), Json::parse(c.expected)) << c.source;
  }
}

// The model is compared with the exact text "unknown" and nothing else. "Unknown", 3, null and
// false all differ from it and give 1.0, so a test for an empty or false value in its place would
// break the last rows.
TEST(LocalRuntimeFinderConfidence, ScoreFollowsTheEndpointUnlessTheModelIsKnown) {
  const struct {
    const char* api_type;
    Json model;
    double score;
  } cases[] = {
      {"ollama_generate_api", "unknown", 0.95}, {"ollama_generate_api", "tinyllama", 1.0},
      {"ollama_chat_api", "unknown", 0.95},     {"ollama_chat_api", "tinyllama", 1.0},
      {"ollama_model_list", "unknown", 0.6},    {"ollama_model_list", "tinyllama", 1.0},
      {"ollama_model_pull", "unknown", 0.6},    {"ollama_model_pull", "tinyllama", 1.0},
      {"ollama_api", "unknown", 0.8},           {"ollama_api", "tinyllama", 1.0},
      {"ollama_api", "Unknown", 1.0},           {"ollama_api", 3, 1.0},
      {"ollama_api", nullptr, 1.0},             {"ollama_api", false, 1.0},
  };
  for (const auto& c : cases) {
    // The URL is the same for every row and names none of the scored endpoints, so the score has
    // to come from api_type.
    const Json url_info = {{"url", "http://h:11434/api/x"}, {"api_type", c.api_type}};
    const Json model_info = {{"model", c.model}};
    EXPECT_EQ(LocalRuntimeFinder::_calculate_confidence(url_info, model_info), c.score)
        << c.api_type << " " << c.model;
  }
}

TEST(LocalRuntimeFinderDuplicates, PairTestWeighsProviderFrameworkDistanceAndModels) {
  const struct {
    Json first;
    Json second;
    // Models compare as in Python, where 1, 1.0 and True are equal but "1" and 1 are not. A plain
    // comparison of JSON types would get the row with true wrong.
    bool duplicates;
  } cases[] = {
      {atom(1, "m", 1.0, "a"), atom(11, "m", 1.0, "b"), true},
      {atom(1, "m", 1.0, "a"), atom(12, "m", 1.0, "b"), false},
      {atom(1, "unknown", 0.95, "a"), atom(6, "unknown", 0.95, "b"), true},
      {atom(1, "unknown", 0.95, "a"), atom(7, "unknown", 0.95, "b"), false},
      {atom(7, "m", 1.0, "a"), atom(2, "unknown", 0.95, "b"), true},
      {atom(8, "m", 1.0, "a"), atom(2, "unknown", 0.95, "b"), false},
      {atom(3, "a", 1.0, "a"), atom(3, "b", 1.0, "b"), false},
      {atom(3, 1, 1.0, "a"), atom(3, 1.0, 1.0, "b"), true},
      {atom(3, true, 1.0, "a"), atom(3, 1, 1.0, "b"), true},
      {atom(3, "1", 1.0, "a"), atom(3, 1, 1.0, "b"), false},
      {atom(3, "m", 1.0, "a", "ollama"), atom(3, "m", 1.0, "b", "other"), false},
      {atom(3, "m", 1.0, "a", "ollama", "ollama"), atom(3, "m", 1.0, "b", "ollama", "other"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalRuntimeFinder::_are_atoms_duplicates(c.first, c.second), c.duplicates)
        << c.first << " / " << c.second;
    // The swapped pair must give the same answer, so the line distance has to be taken without its
    // sign and the unknown model may be on either side.
    EXPECT_EQ(LocalRuntimeFinder::_are_atoms_duplicates(c.second, c.first), c.duplicates)
        << c.second << " / " << c.first;
  }
  // The maps hold a model and no other key, so reading the rest must cope with absent entries
  // rather than raise.
  Json bare = Json::object();
  bare["model"] = "m";
  EXPECT_TRUE(LocalRuntimeFinder::_are_atoms_duplicates(bare, bare))
      << "absent provider and framework are equal, absent lines are 0";
}

TEST_F(LocalRuntimeFinderTest, DeduplicationKeepsTheFirstOfEachGroupUnlessALaterOneIsMoreConfident) {
  const struct {
    const char* name;
    std::vector<Json> atoms;
    std::vector<std::string> kept;
  } cases[] = {
      {"a more confident post replaces the command run",
       {atom(10, "m", 0.9, "command"), atom(12, "unknown", 0.95, "post")},
       {"post"}},
      {"of two equal ones the earlier stays",
       {atom(7, "unknown", 0.95, "later"), atom(3, "unknown", 0.95, "earlier")},
       {"earlier"}},
      {"only kept detections are compared",
       {atom(1, "m", 1.0, "line 1"), atom(8, "m", 1.0, "line 8"), atom(15, "m", 1.0, "line 15")},
       {"line 1", "line 15"}},
      {"the first duplicate in the kept list decides",
       {atom(10, "m", 0.9, "command"), atom(12, "x", 1.0, "post x"), atom(14, "unknown", 0.95, "post unknown")},
       {"post x", "post unknown"}},
      {"the same line keeps the given order",
       {atom(4, "unknown", 0.95, "first"), atom(4, "unknown", 0.95, "second")},
       {"first"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tags(finder._deduplicate_atoms(c.atoms)), c.kept) << c.name;
  }
  // The winner has no model while the loser knew m, so copying fields from one to the other would
  // show up here.
  const std::vector<Json> kept =
      finder._deduplicate_atoms({atom(10, "m", 0.9, "command"), atom(12, "unknown", 0.95, "post")});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["model"], "unknown") << "the kept map is the post's own, unchanged";
}

// The de-duplication done the slow, obvious way, one comparison at a time: each new detection
// (in line order) is compared with the kept ones from the first; the first duplicate decides,
// and the more confident of the two stays. The finder's faster way must keep the same ones.
std::vector<Json> deduplicated_one_by_one(std::vector<Json> atoms) {
  // An absent line counts as 0, the same as in the pair test; otherwise sorting and comparing
  // would disagree about where such a map stands.
  const auto line = [](const Json& a) {
    return a.contains("line_number") ? a["line_number"].get<double>() : 0.0;
  };
  // The sort must be stable: of two equally confident finds on one line the earlier in the list
  // stays, so a sort that swaps them would change the survivor.
  std::stable_sort(atoms.begin(), atoms.end(),
                   [&](const Json& a, const Json& b) { return line(a) < line(b); });
  std::vector<Json> kept;
  for (const Json& atom : atoms) {
    // The search stops at the first match. A later kept entry that would match as well is not
    // looked at, even if it is more confident.
    const auto duplicate = std::find_if(kept.begin(), kept.end(), [&](const Json& earlier) {
      return LocalRuntimeFinder::_are_atoms_duplicates(atom, earlier);
    });
    if (duplicate == kept.end()) {
      kept.push_back(atom);
    } else if (atom["confidence"].get<double>() > (*duplicate)["confidence"].get<double>()) {
      // The erase comes before the push_back, which may move the vector's storage and leave the
      // iterator dangling. The winner goes to the end, not into the freed place, and this changes
      // which entry later searches meet first.
      kept.erase(duplicate);
      kept.push_back(atom);
    }
  }
  return kept;
}

// Thousands of detections packed a few per line, with models, providers and frameworks that
// are equal, equal only as Python compares them (1, 1.0, true), near-equal ("1") or absent.
TEST_F(LocalRuntimeFinderTest, DeduplicationOfCrowdedNearDuplicatesKeepsWhatOneByOneComparisonKeeps) {
  // The array pair brings Python's equality into nested values: [1] and [1.0] are equal there too.
  // A lookup keyed on the serialised model would keep them apart and differ from the pair test.
  const std::vector<Json> models = {
      "m", "n", "unknown", "Unknown", 1, 1.0, true, "1", nullptr, Json::array({1}), Json::array({1.0})};
  const std::vector<Json> providers = {"ollama", "other", 1, 1.0};
  const std::vector<double> confidences = {0.6, 0.9, 0.95, 1.0};
  // The fixed seed makes a failure repeatable with the same build. Another standard library may
  // give other atoms, as the mapping of the distribution and the order of picks within one
  // argument list are left open.
  std::mt19937 random(20);
  const auto pick = [&random](std::size_t size) {
    // Both bounds are inclusive, hence size - 1. The size must be at least 1, since 0 would wrap
    // around to the largest value.
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
  };
  // The 2000 atoms lie about 50, 5 or 1 to a line, so the runs go from heavy crowding to groups
  // with gaps between them.
  for (const int lines : {40, 400, 2000}) {
    std::vector<Json> atoms;
    for (int i = 0; i < 2000; ++i) {
      // About one atom in eight gets the framework "x". The provider is passed empty and set
      // afterwards, because the helper takes text and some providers here are numbers.
      Json a =
          atom(static_cast<int>(pick(lines)), models[pick(models.size())], confidences[pick(4)],
               "atom " + std::to_string(i), "", pick(8) == 0 ? "x" : "ollama");
      a["provider"] = providers[pick(providers.size())];
      if (pick(20) == 0) a.erase("model");
      if (pick(20) == 0) a.erase("provider");
      if (pick(50) == 0) a.erase("line_number");
      atoms.push_back(std::move(a));
    }
    // Each atom has its own number in its tag, so equal tag lists mean the very same atoms in the
    // same order, not merely similar ones.
    EXPECT_EQ(tags(finder._deduplicate_atoms(atoms)), tags(deduplicated_one_by_one(atoms)))
        << lines << " lines";
  }
}

// The same through a source file: posts and command runs with and without models, several to a
// line, whose visit order is their order in the text.
TEST_F(LocalRuntimeFinderTest, DeduplicationOfACallDenseFileKeepsWhatOneByOneComparisonKeeps) {
  struct Call {
    std::string source;
    Json model;
    double confidence;
    const char* pattern_type;
  };
  // Each entry pairs a piece of source with the find it should give, stated by hand. The expected
  // list is therefore built without running the finder.
  const std::vector<Call> calls = {
      {post(std::string(kGenerate) + ", json={'model': 'm'}"), "m", 1.0, "ollama_generate_api"},
      {post(std::string(kGenerate) + ", json={'model': 'n'}"), "n", 1.0, "ollama_generate_api"},
      {post(std::string(kChat) + ", json={'model': 1}"), 1, 1.0, "ollama_chat_api"},
      {post(kGenerate), "unknown", 0.95, "ollama_generate_api"},
      {post("'http://h:11434/api/tags'"), "unknown", 0.6, "ollama_model_list"},
      {"subprocess.run(['ollama', 'pull', 'm'])", "m", 0.9, "ollama_subprocess"},
      {"subprocess.run(['ollama', 'list'])", "unknown", 0.9, "ollama_subprocess"},
  };
  std::mt19937 random(22);
  const auto pick = [&random](std::size_t size) {
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
  };
  std::string source = "import requests, subprocess\n";
  std::vector<Json> visited;
  for (int line = 2; line < 1500; ++line) {
    // A line gets 0 to 3 calls, each a statement of its own at the top level. They all lie at the
    // same depth, so a breadth-first visit meets them as they are written.
    for (std::size_t n = pick(4); n > 0; --n) {
      const Call& call = calls[pick(calls.size())];
      source += call.source + "; ";
      visited.push_back(atom(line, call.model, call.confidence, call.pattern_type));
    }
    // The closing pass ends the row of statements and gives a line that drew no call something to
    // hold.
    source += "pass\n";
  }
  // The ids are random on one side and tags on the other, so the compact form, which has no id, is
  // compared.
  EXPECT_EQ(compact(detect(source)), compact(deduplicated_one_by_one(visited)));
}

TEST_F(LocalRuntimeFinderTest, DeduplicationLogsTheCountsOfANonEmptyList) {
  EXPECT_TRUE(finder._deduplicate_atoms({}).empty());
  // This check has to come before the next call, because the capture keeps its messages and would
  // then hold the count line.
  EXPECT_TRUE(messages(log::Level::Info).empty());
  finder._deduplicate_atoms({atom(1, "a", 1.0, "a"), atom(2, "a", 1.0, "b"), atom(30, "a", 1.0, "c")});
  EXPECT_EQ(messages(log::Level::Info), (std::vector<std::string>{"Deduplicated 3 atoms to 2 atoms"}));
}

TEST_F(LocalRuntimeFinderTest, FallbackScanFindsLiteralPostsToTheGenerateAndChatEndpoints) {
  const struct {
    std::string text;
    std::string expected;  // [line, pattern_type] pairs
  } cases[] = {
      {"a\nb\nrequests.post(\"http://localhost:11434/api/generate\", json=x)\n", R"([[3, "ollama_generate_api"]])"},
      {"requests.post('https://h:11434/api/chat')", R"([[1, "ollama_chat_api"]])"},
      {"requests.post('http://h:11434/api/generate\")", R"([[1, "ollama_generate_api"]])"},
      {"x\nrequests.post(\n    \"http://h:11434/api/generate\")", R"([[2, "ollama_generate_api"]])"},
      {"requests.post  (\t\"http://h\nx:11434/api/chat\")", R"([[1, "ollama_chat_api"]])"},
      {"requests.post\x1c(\xC2\x85\"http://h:11434/api/chat\")", R"([[1, "ollama_chat_api"]])"},
      {"requests.post(\xE3\x80\x80\"http://h:11434/api/chat\")", R"([[1, "ollama_chat_api"]])"},
      {"myrequests.post(\"http://h:11434/api/chat\")", R"([[1, "ollama_chat_api"]])"},
      {"# requests.post(\"http://h:11434/api/chat\")", R"([[1, "ollama_chat_api"]])"},
      {"requests.post(f\"http://h:11434/api/generate\")", "[]"},
      {"requests.post(url=\"http://h:11434/api/generate\")", "[]"},
      {"requests.post(url)", "[]"},
      {"requests.post(\"HTTP://h:11434/api/generate\")", "[]"},
      {"requests.post(\"http://h:11434/api/generate?stream=false\")", "[]"},
      {"requests.post(\"http://h:11434/api/chat/\")", "[]"},
      {"requests.Post(\"http://h:11434/api/chat\")", "[]"},
      {"requests_post(\"http://h:11434/api/chat\")", "[]"},
      {"a\nrequests.post('http://h:11434/api/chat')\n\n\n\n\n\n\nrequests.post('http://h:11434/api/generate')",
       R"([[9, "ollama_generate_api"], [2, "ollama_chat_api"]])"},
      {"x\rrequests.post('http://h:11434/api/chat')\rrequests.post('http://h:11434/api/chat')",
       R"([[1, "ollama_chat_api"], [1, "ollama_chat_api"]])"},
  };
  for (const auto& c : cases) {
    Json found = Json::array();
    // The scan is called directly because several of these texts are valid Python, which detect
    // would parse and never scan.
    for (const Json& d : finder._fallback_regex_detection(c.text)) {
      found.push_back(Json::array({d["line_number"], d["pattern_type"]}));
      EXPECT_EQ(d["model"], "unknown");
      EXPECT_EQ(d["confidence"], 0.7);
    }
    EXPECT_EQ(found, Json::parse(c.expected)) << c.text;
  }

  const std::vector<Json> one = finder._fallback_regex_detection("requests.post('http://h:11434/api/chat')");
  ASSERT_EQ(one.size(), 1u);
  Json without_id = one[0];
  without_id.erase("id");
  // The scan must build the same eight keys in the same order as the parsed path, so that a caller
  // can treat both kinds of find alike.
  EXPECT_EQ(dumps(without_id),
            R"({"provider": "ollama", "model": "unknown", "framework": "ollama", "confidence": 0.7, )"
            R"("detector": "LocalRuntimeFinder", "pattern_type": "ollama_chat_api", "line_number": 1})");
  // A UUID written out is 32 hex digits and four dashes, 36 characters.
  EXPECT_EQ(one[0]["id"].get<std::string>().size(), 36u);
}

}  // namespace
}  // namespace ravik::atom_detectors
