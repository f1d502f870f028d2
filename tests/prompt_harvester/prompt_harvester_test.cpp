// Templates of single atoms: the source file resolved and parsed, the model call of the atom's
// provider found near its line, and its prompt argument turned into a template record.

#include "ravik/prompt_harvester/prompt_harvester.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/log.h"
#include "ravik/python/parser.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

using testing_support::ScratchDir;

// Drives the harvester from an atom map and a small piece of Python source to either a template
// record or nothing. The table tests write the source into a scratch repository through extract(),
// ask for the template, and compare it with a record built by record() and parameter_map() or with
// single fields of it. The fixture also holds a log sink, so tests can check what was logged
// beside the result; tests that check the log per case clear it between cases. Failures take two
// paths, a logged error with no template or an exception to the caller, and separate tests pin
// down which input takes which.
enum class Found { Brace, Percent, Variable, Expression };

// One expected entry of the "parameters" map. For an Expression the name is ignored, so the cases
// leave it empty.
struct Parameter {
  std::string name;
  Found kind;
};

// Builds the map in the order of the list, since expect_record() compares dumped text. The wording
// of the description depends on how the field was written in the source, so a wrong kind fails the
// comparison even when the name is right.
Json parameter_map(const std::vector<Parameter>& parameters) {
  // Begins as an empty object, so a template without fields, such as 'Summarise: %s', is expected
  // to carry {} rather than null.
  Json map = Json::object();
  for (const Parameter& p : parameters) {
    switch (p.kind) {
      case Found::Brace:
        map[p.name] = {{"description", "Parameter '" + p.name + "' used in template"}};
        break;
      case Found::Percent:
        map[p.name] = {{"description", "Parameter '" + p.name + "' used in % formatting"}};
        break;
      case Found::Variable:
        map[p.name] = {{"description", "Variable '" + p.name + "' interpolated in template"}};
        break;
      case Found::Expression:
        // The key is fixed: f'{a.b} {c()} {d[0]} {e + 1}' yields four {expression} markers in the
        // text but a single entry here.
        map["expression"] = {{"description", "Complex expression in f-string"}};
        break;
    }
  }
  return map;
}

// The full record a successful extraction gives; version is 1 throughout. `method` names the route
// that produced the text, so a right text reached by a wrong route still fails.
Json record(const std::string& text, const std::vector<Parameter>& parameters, const std::string& method,
            std::optional<std::string> variable = std::nullopt) {
  Json metadata = {{"extraction_method", method}};
  // Without a variable the key is left out rather than set to null, because the dumped texts would
  // differ.
  if (variable) metadata["variable_name"] = *variable;
  return {{"template", text}, {"version", 1}, {"parameters", parameter_map(parameters)}, {"metadata", metadata}};
}

// GoogleTest builds a fresh fixture object for each test, so the folder and the captured log do
// not carry over between tests. The cases inside one test do share them.
class PromptHarvesterTest : public ::testing::Test {
 protected:
  // The template of an atom at `line` of a file app.py holding `source`.
  std::optional<Json> extract(const std::string& source, const Json& provider, const Json& line) {
    // Each call writes app.py anew, so a loop over cases can reuse one repository and one atom id.
    repo.write("app.py", source);
    Json atom = {{"id", "a1"}, {"file_path", "app.py"}};
    // A null provider or line leaves the key out of the atom. That is how the cases reach the
    // behaviour for an atom that lacks the key, as opposed to one holding an empty value.
    if (!provider.is_null()) atom["provider"] = provider;
    if (!line.is_null()) atom["line_number"] = line;
    // A new harvester for each call, so no case can depend on what an earlier one left in the
    // object.
    return PromptHarvester().extract_template_from_atom(atom, repo.path());
  }

  // Flattens the harvester's own records into "LEVEL message" strings in logging order, so one
  // comparison checks level, wording, order and the absence of further lines.
  std::vector<std::string> harvester_log() const {
    std::vector<std::string> lines;
    for (const log::Record& r : capture.records()) {
      if (r.logger != "PromptHarvester") continue;
      // A level other than Info and Warning is written as ERROR.
      const char* level = r.level == log::Level::Info ? "INFO" : r.level == log::Level::Warning ? "WARNING" : "ERROR";
      lines.push_back(std::string(level) + " " + r.message);
    }
    return lines;
  }

  ScratchDir repo;
  // Being a member, the sink is in place before the test body runs, so it also holds the opening
  // line of the first extraction.
  log::CaptureSink capture;
};

// Compares presence first, then content as dumped text. A failed ASSERT returns only from this
// helper, so the calling loop goes on with its next case.
void expect_record(const std::optional<Json>& found, const std::optional<Json>& expected) {
  ASSERT_EQ(found.has_value(), expected.has_value()) << (found ? dumps(*found) : "no template");
  // After the assertion both optionals are filled or both are empty, so testing one is enough
  // before reading the two.
  if (found) {
    EXPECT_EQ(dumps(*found), dumps(*expected));
  }
}

// The provider selects the argument: the 'prompt' entry of a json= map literal for ollama, the
// first message map with 'content' for openai, the prompt= keyword for anthropic. The kind of
// value then selects the method: plain text, f-string, % applied to a literal, or a name assigned
// a literal above the call. Values such as a concatenation, .format() or a number give no
// template.
TEST_F(PromptHarvesterTest, TurnsThePromptArgumentOfTheMatchedCallIntoATemplate) {
  struct Case {
    std::string name;
    std::string provider;
    std::string source;
    int line;
    std::optional<Json> expected;
  };
  // In f'Dear {user.name}, {greeting}!' the attribute access becomes {expression} and the plain
  // name stays {greeting}, so the parameters are "expression", then "greeting". Plain texts and %
  // texts are stripped but f-strings are not: '\nHi {x}\n' gives "Hi {x}", while the f-string
  // keeps both line breaks. An empty text written in the call still gives a record with an empty
  // template, whereas a variable assigned an empty literal gives nothing.
  const std::vector<Case> cases = {
      // ---- which argument holds the prompt ----
      {"json map literal", "ollama", "requests.post(url, json={'model': m, 'prompt': 'Hi {who}'})", 1,
       record("Hi {who}", {{"who", Found::Brace}}, "direct_constant")},
      {"spread entry before the prompt", "ollama", "requests.post(url, json={**base, 'prompt': 'X'})", 1,
       record("X", {}, "direct_constant")},
      {"json variable, even with a map literal above", "ollama",
       "payload = {'prompt': 'Hi'}\nrequests.post(url, json=payload)", 2, std::nullopt},
      {"json map without prompt", "ollama", "requests.post(url, json={'model': 'm'}, data='x')", 1, std::nullopt},
      {"first message map with content, whatever its role", "openai",
       "client.chat.completions.create(model='m', messages=[{'role': 'system', 'content': 'Be brief'}, "
       "{'role': 'user', 'content': q}])",
       1, record("Be brief", {}, "direct_constant")},
      {"a message that is no map literal is passed over", "openai",
       "client.chat.completions.create(messages=[system_message, {'role': 'user', 'content': 'Q: {q}'}])", 1,
       record("Q: {q}", {{"q", Found::Brace}}, "direct_constant")},
      {"messages variable", "openai", "client.chat.completions.create(messages=history)", 1, std::nullopt},
      {"messages tuple", "openai", "client.chat.completions.create(messages=({'content': 'x'},))", 1, std::nullopt},
      {"first content a list of parts", "openai",
       "openai.ChatCompletion.create(messages=[{'role': 'user', 'content': [{'type': 'text', 'text': 'x'}]}, "
       "{'role': 'user', 'content': 'later'}])",
       1, std::nullopt},
      {"prompt keyword", "anthropic", "client.completions.create(model='c', prompt='Human: {q}')", 1,
       record("Human: {q}", {{"q", Found::Brace}}, "direct_constant")},
      {"messages are not read for anthropic", "anthropic",
       "client.messages.create(messages=[{'role': 'user', 'content': 'Hi'}])", 1, std::nullopt},
      // ---- what the prompt value gives ----
      {"variable assigned a literal above", "ollama",
       "p = 'Tell me about {topic}'\nr = requests.post(url, json={'prompt': p})", 2,
       record("Tell me about {topic}", {{"topic", Found::Brace}}, "variable_reference", "p")},
      {"variable assigned only below the call", "ollama", "r = requests.post(url, json={'prompt': p})\np = 'late'", 1,
       std::nullopt},
      {"variable assigned an empty literal", "ollama", "p = ''\nr = requests.post(url, json={'prompt': p})", 2,
       std::nullopt},
      {".format() applied", "ollama", "requests.post(url, json={'prompt': 'Hi {x}'.format(x=1)})", 1, std::nullopt},
      {"% applied to a text", "ollama", "requests.post(url, json={'prompt': 'Summarise: %s' % text})", 1,
       record("Summarise: %s", {}, "string_formatting")},
      {"% with named fields", "ollama", "requests.post(url, json={'prompt': ' Hello %(name)s ' % values})", 1,
       record("Hello %(name)s", {{"name", Found::Percent}}, "string_formatting")},
      {"% applied to a variable", "ollama", "requests.post(url, json={'prompt': template % values})", 1,
       std::nullopt},
      {"concatenation", "ollama", "requests.post(url, json={'prompt': 'Hello ' + name})", 1, std::nullopt},
      {"a constant that is not text", "ollama", "requests.post(url, json={'prompt': 42})", 1, std::nullopt},
      {"f-string with a name and an expression", "ollama",
       "requests.post(url, json={'prompt': f'Dear {user.name}, {greeting}!'})", 1,
       record("Dear {expression}, {greeting}!", {{"", Found::Expression}, {"greeting", Found::Variable}},
              "f_string")},
      {"f-string conversion and format dropped", "ollama", "requests.post(url, json={'prompt': f'{x!r:>10}'})", 1,
       record("{x}", {{"x", Found::Variable}}, "f_string")},
      {"f-string name used twice", "ollama", "requests.post(url, json={'prompt': f'{a} and {a}'})", 1,
       record("{a} and {a}", {{"a", Found::Variable}}, "f_string")},
      {"f-string doubled braces", "ollama", "requests.post(url, json={'prompt': f'Use {{braces}} for {x}'})", 1,
       record("Use {braces} for {x}", {{"x", Found::Variable}}, "f_string")},
      {"expressions share one parameter", "ollama",
       "requests.post(url, json={'prompt': f'{a.b} {c()} {d[0]} {e + 1}'})", 1,
       record("{expression} {expression} {expression} {expression}", {{"", Found::Expression}}, "f_string")},
      {"empty f-string", "ollama", "requests.post(url, json={'prompt': f''})", 1, record("", {}, "f_string")},
      {"empty text", "ollama", "requests.post(url, json={'prompt': ''})", 1, record("", {}, "direct_constant")},
      {"a text constant is stripped", "ollama", "requests.post(url, json={'prompt': '\\nHi {x}\\n'})", 1,
       record("Hi {x}", {{"x", Found::Brace}}, "direct_constant")},
      {"an f-string is not", "ollama", "requests.post(url, json={'prompt': f'\\nHi {x}\\n'})", 1,
       record("\nHi {x}\n", {{"x", Found::Variable}}, "f_string")},
      {"triple-quoted argument over several lines", "ollama",
       "requests.post(\n    url,\n    json={'prompt': \"\"\"\n    Care for {plant}.\n    \"\"\"},\n)", 3,
       record("Care for {plant}.", {{"plant", Found::Brace}}, "direct_constant")},
      {"implicitly joined texts", "ollama", "requests.post(url, json={'prompt': 'A {x} ' 'B'})", 1,
       record("A {x} B", {{"x", Found::Brace}}, "direct_constant")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_record(extract(c.source, c.provider, c.line), c.expected);
  }
}

// The name must match exactly, case included: "Ollama" is not "ollama". A name that matches none
// of the three, an empty one or a missing one leads to a warning and the search for a prompt
// variable, which still gives a template here.
TEST_F(PromptHarvesterTest, DispatchesOnTheExactProviderName) {
  const std::string source =
      "prompt = 'from variable'\n"
      "requests.post(url, json={'prompt': 'from ollama'})\n"
      "anthropic.Completion.create(prompt='from anthropic')\n"
      "client.chat.completions.create(messages=[{'content': 'from openai'}])\n";
  struct Case {
    // Held as Json rather than a string so that null can stand for an atom without the key.
    Json provider;
    std::string expected;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"ollama", "from ollama", "direct_constant"},
      {"openai", "from openai", "direct_constant"},
      {"anthropic", "from anthropic", "direct_constant"},
      {"Ollama", "from variable", "prompt_variable_search"},
      {"OpenAI", "from variable", "prompt_variable_search"},
      {"", "from variable", "prompt_variable_search"},
      {nullptr, "from variable", "prompt_variable_search"},  // no "provider" at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(python_str(c.provider));
    // Without this the lines of the earlier cases would still be in the sink and the exact
    // comparison below would fail from the second case on.
    capture.clear();
    const std::optional<Json> found = extract(source, c.provider, 2);
    // Ends the test on a miss, because the checks below read through the optional.
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["template"], c.expected);
    EXPECT_EQ((*found)["metadata"]["extraction_method"], c.method);
    const bool dispatched = c.method == "direct_constant";
    std::vector<std::string> expected_log = {"INFO Extracting template for atom a1 in app.py at line 2"};
    // The warning repeats the provider as it was given, so "Ollama" appears with its capital
    // letter.
    if (!dispatched) expected_log.push_back("WARNING Unsupported atom provider: " + python_str(c.provider));
    // For a missing provider the message ends after the colon, just as for an empty one, so the
    // line built through python_str is replaced. The last entry is sure to be the warning, since
    // the null case is not a dispatched one.
    if (c.provider.is_null()) expected_log.back() = "WARNING Unsupported atom provider: ";
    EXPECT_EQ(harvester_log(), expected_log);
  }
}

// A file of 40 lines with one matching Ollama call on `call_line` and a prompt variable only
// when `with_variable`.
std::string file_with_call_on(int call_line, bool with_variable = false) {
  // The filler is neither a call nor an assignment of text, so only the planted call can yield a
  // template.
  std::vector<std::string> lines(40, "x = 0");
  // Line numbers count from 1 and the vector from 0, hence the subtraction.
  lines[call_line - 1] = "requests.post(url, json={'prompt': 'from call'})";
  if (with_variable) lines[call_line] = "prompt = 'from variable'";
  return text::join(lines, "\n");
}

TEST_F(PromptHarvesterTest, LooksAtCallsBeginningWithinFiveLinesOfTheAtom) {
  struct Case {
    int call_line;
    Json atom_line;  // null: the atom has no line number
    bool found;
  };
  const std::vector<Case> cases = {
      {15, 20, true}, {25, 20, true}, {20, 20, true}, {14, 20, false}, {26, 20, false},
      {5, nullptr, true}, {6, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("call on line " + std::to_string(c.call_line) + ", atom line " + python_str(c.atom_line));
    // The file has no prompt variable, so a call out of reach gives nothing instead of a template
    // from the variable search.
    const std::optional<Json> found = extract(file_with_call_on(c.call_line), "ollama", c.atom_line);
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ((*found)["template"], "from call");
    }
  }
}

// A call on the atom's own line goes before others in the window, and an outer call goes before
// one in its arguments. The call chosen settles the result: if its argument gives no template,
// neither another call nor a prompt variable is tried. The variable search is reached only when no
// call matches, as with session.post for an ollama atom.
TEST_F(PromptHarvesterTest, TheFirstMatchingCallDecidesEvenWithoutATemplate) {
  struct Case {
    std::string name;
    std::string provider;
    std::string source;
    int line;
    // Only the template text is compared, since each candidate in a source carries its own text.
    // Empty means that no template may come back at all.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no prompt variable search after a matched call", "ollama",
       "prompt = 'from variable'\nrequests.post(url, json=payload)", 2, std::nullopt},
      {"the call on the atom's line, though a module-level call is nearer the root", "ollama",
       "def f():\n    requests.post(u, json={'prompt': 'inner'})\nrequests.post(u, json={'prompt': 'outer'})", 2,
       "inner"},
      {"an outer call before the calls in its arguments", "ollama",
       "requests.post(u, json={'prompt': 'outer'}, data=requests.post(u, json={'prompt': 'inner'}))", 1, "outer"},
      {"the call on the atom's line, though an earlier statement has one", "ollama",
       "requests.post(u, json={'prompt': 'first'})\nrequests.post(u, json={'prompt': 'second'})", 2, "second"},
      {"the own call decides even without a template", "ollama",
       "requests.post(u, json={'prompt': 'first'})\nrequests.post(u, json=payload)", 2, std::nullopt},
      {"a client object never matches an ollama atom", "ollama",
       "session.post(url, json={'prompt': 'x'})\nprompt = 'from variable'", 1, "from variable"},
      {"nor does the module under another name", "ollama",
       "import requests as rq\nrq.post(url, json={'prompt': 'x'})", 2, std::nullopt},
      {"a bare function name never matches openai", "openai",
       "create(messages=[{'content': 'x'}])\ntext = 'from variable'", 1, "from variable"},
      {"a chat call near an anthropic atom goes to the anthropic extraction", "anthropic",
       "client.chat.completions.create(messages=[{'content': 'x'}])\nprompt = 'from variable'", 1, std::nullopt},
      {"a substring of the call string is enough", "openai",
       "client.completions.create_async(messages=[{'content': 'async'}])", 1, "async"},
      {"a call chain rooted in a call", "openai",
       "OpenAI().chat.completions.create(messages=[{'content': 'rooted'}])", 1, "rooted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> found = extract(c.source, c.provider, c.line);
    // Placed in the test body, so a mismatch here ends the whole test, unlike one inside
    // expect_record().
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << (found ? dumps(*found) : "no template");
    if (found) {
      EXPECT_EQ((*found)["template"], *c.expected);
    }
  }
}

// The root adds its name only when it is a plain name. A root that is a call, a subscript or a
// literal adds nothing: clients[0].messages.create gives "messages.create". This is why
// OpenAI().chat.completions.create can still match an openai atom.
TEST(PromptHarvesterCallString, JoinsTheNamesOfAnAttributeChainFromItsRoot) {
  struct Case {
    std::string expression;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"client.chat.completions.create()", "client.chat.completions.create"},
      {"OpenAI().chat.completions.create()", "chat.completions.create"},
      {"clients[0].messages.create()", "messages.create"},
      {"'text'.upper()", "upper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const python::Tree tree = python::parse(c.expression);
    for (const python::Node node : tree.walk()) {
      if (!node.is(python::Kind::Call)) continue;
      // The function part of the call is passed, not the call node itself.
      EXPECT_EQ(PromptHarvester::_get_call_string(node.child(python::Field::func)), c.expected);
      // Only the first call the walk meets is checked. In OpenAI().chat.completions.create() that
      // is the whole expression; going on to the inner OpenAI() would compare another string with
      // the same expectation.
      break;
    }
  }
}

// A root with or without a trailing slash must lead to the same file. The provider "custom" sends
// the atom to the variable search, so a file with a single assignment is enough.
TEST_F(PromptHarvesterTest, ResolvesTheFilePathAgainstTheRepositoryRoot) {
  repo.write("pkg/app.py", "prompt = 'found'\n");
  const PromptHarvester harvester;
  const Json relative = {{"id", "a1"}, {"provider", "custom"}, {"file_path", "pkg/app.py"}, {"line_number", 1}};
  for (const std::string& root : {repo.path(), repo.path() + "/"}) {
    SCOPED_TRACE(root);
    const std::optional<Json> found = harvester.extract_template_from_atom(relative, root);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["template"], "found");
  }
  Json absolute = relative;
  absolute["file_path"] = repo / "pkg/app.py";
  // An absolute path is used as it stands: the root given here does not exist, yet the template is
  // found.
  EXPECT_TRUE(harvester.extract_template_from_atom(absolute, "/no/such/root"));
}

// Failures tied to the file or to its evaluation are logged as one error and turned into "no
// template"; they do not throw. The repository under test is the subfolder "repo", which leaves
// room for files beside it.
TEST_F(PromptHarvesterTest, ReportsFilesItCannotUseAndGivesNoTemplate) {
  // A readable file with a proper prompt variable, so the refusal of ../outside.py can come only
  // from where it lies.
  repo.write("outside.py", "prompt = 'outside'\n");
  ScratchDir elsewhere;
  elsewhere.write("secret.py", "prompt = 'secret'\n");
  // The folder has to exist before the link is made, because symlink() does not create parent
  // folders.
  std::filesystem::create_directories(repo / "repo");
  // The link itself lies inside the repository and only its target is outside, so the case fails
  // unless the link is followed before the location is judged.
  ASSERT_EQ(::symlink((elsewhere / "secret.py").c_str(), (repo / "repo/linked.py").c_str()), 0);
  repo.write("repo/syntax.py", "def broken(:\n    pass\n");
  // The byte E9 announces a longer UTF-8 sequence, but a quote follows it, so the file cannot be
  // decoded.
  repo.write("repo/latin1.py", "prompt = 'caf\xE9'\n");
  // Valid Python, so parsing succeeds; the error arises only when the left side of % is treated as
  // text.
  repo.write("repo/percent.py", "requests.post(u, json={'prompt': 5 % n})\n");
  // Nothing is wrong with this file, so the error of its case comes from the line number given as
  // the string "1".
  repo.write("repo/fine.py", "prompt = 'fine'\n");

  struct Case {
    std::string name;
    Json atom;
    std::string error;  // the start of the one error line; empty: none
  };
  const std::vector<Case> cases = {
      {"missing file", {{"id", "a1"}, {"provider", "ollama"}, {"file_path", "missing.py"}, {"line_number", 3}},
       "File not found: " + repo / "repo/missing.py"},
      {"no file path: the root folder itself", {{"id", "a1"}, {"provider", "ollama"}, {"line_number", 3}},
       "Error extracting template for atom a1: "},
      {"a link out of the repository", {{"id", "a1"}, {"provider", "x"}, {"file_path", "linked.py"}, {"line_number", 1}},
       "Error extracting template for atom a1: "},
      {"a path out of the repository", {{"id", "a1"}, {"provider", "x"}, {"file_path", "../outside.py"}},
       "Error extracting template for atom a1: "},
      {"a file the parser rejects", {{"id", "a1"}, {"provider", "ollama"}, {"file_path", "syntax.py"}, {"line_number", 1}},
       "Error extracting template for atom a1: "},
      {"a file that is not UTF-8", {{"id", "a1"}, {"provider", "x"}, {"file_path", "latin1.py"}, {"line_number", 1}},
       "Error extracting template for atom a1: "},
      {"% applied to a number", {{"id", "a1"}, {"provider", "ollama"}, {"file_path", "percent.py"}, {"line_number", 1}},
       "Error extracting template for atom a1: expected string or bytes-like object, got 'int'"},
      {"a line number that is not an integer",
       {{"id", "a1"}, {"provider", "ollama"}, {"file_path", "fine.py"}, {"line_number", "1"}},
       "Error extracting template for atom a1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    EXPECT_FALSE(PromptHarvester().extract_template_from_atom(c.atom, repo / "repo"));
    std::vector<std::string> errors;
    // Info and warning lines are left out, since several cases use a provider the harvester does
    // not know.
    for (const log::Record& r : capture.records()) {
      if (r.logger == "PromptHarvester" && r.level == log::Level::Error) errors.push_back(r.message);
    }
    // Exactly one error per case; the assertion also guards the access to errors[0].
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared, because the rest is the text of the underlying error. The
    // case of % applied to a number spells that text out too.
    EXPECT_TRUE(text::starts_with(errors[0], c.error)) << errors[0];
  }
}

// The provider "Custom" would bring a warning if the file existed. Its absence here shows that the
// missing file ends the work before the provider is looked at.
TEST_F(PromptHarvesterTest, AMissingFileLogsOnlyTheOpeningLineAndTheError) {
  const Json atom = {{"id", "a1"}, {"provider", "Custom"}, {"file_path", "missing.py"}, {"line_number", 3}};
  EXPECT_FALSE(PromptHarvester().extract_template_from_atom(atom, repo.path()));
  // The parentheses around the vector keep the preprocessor from splitting the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ(harvester_log(), (std::vector<std::string>{"INFO Extracting template for atom a1 in missing.py at line 3",
                                                       "ERROR File not found: " + repo / "missing.py"}));
}

// The message names the atom, while the underlying error travels in the record's separate
// exception field, where its type can be read.
TEST_F(PromptHarvesterTest, AnExtractionErrorCarriesTheErrorItself) {
  repo.write("app.py", "def broken(:\n");
  const Json atom = {{"id", "a1"}, {"provider", "ollama"}, {"file_path", "app.py"}, {"line_number", 1}};
  EXPECT_FALSE(PromptHarvester().extract_template_from_atom(atom, repo.path()));
  const std::vector<log::Record> records = capture.records();
  // back() on an empty vector is undefined, so an empty log has to stop the test here.
  ASSERT_FALSE(records.empty());
  // The error has to be the last record of any logger. Calling rfind with position 0 tests for a
  // prefix.
  EXPECT_EQ(records.back().message.rfind("Error extracting template for atom a1: ", 0), 0u);
  EXPECT_NE(records.back().exception.find("SyntaxError"), std::string::npos) << records.back().exception;
}

// A file_path that is a number or null, or an atom that is no map, throws to the caller instead of
// being logged. An atom without a file_path differs: it is logged as an extraction error, as the
// case above shows.
TEST_F(PromptHarvesterTest, AMalformedAtomMapReachesTheCaller) {
  const PromptHarvester harvester;
  EXPECT_THROW(harvester.extract_template_from_atom({{"id", "a1"}, {"file_path", 42}}, repo.path()), WrongTypeError);
  EXPECT_THROW(harvester.extract_template_from_atom({{"id", "a1"}, {"file_path", nullptr}}, repo.path()),
               WrongTypeError);
  EXPECT_THROW(harvester.extract_template_from_atom(Json::array({"a1"}), repo.path()), WrongTypeError);
}

// Line endings must change neither the line count nor the text found. If "\r\n" counted as two
// breaks, or a lone "\r" as none, the window around the atom would cover other lines.
TEST_F(PromptHarvesterTest, CarriageReturnLineEndingsGiveTheSameResults) {
  const std::string source =
      "prompt = '''\n  Care for {plant}\n'''\n"
      "x = 1\n"
      "requests.post(url, json={'prompt': p})\n"
      "p = 'late'\n";
  for (const std::string provider : {"ollama", "custom"}) {
    for (int line = 1; line <= 12; ++line) {
      SCOPED_TRACE(provider + " line " + std::to_string(line));
      // The result with "\n" serves as the reference; the test compares the three forms with each
      // other and does not fix the result itself.
      const std::optional<Json> with_lf = extract(source, provider, line);
      const std::optional<Json> with_crlf = extract(text::replace_all(source, "\n", "\r\n"), provider, line);
      const std::optional<Json> with_cr = extract(text::replace_all(source, "\n", "\r"), provider, line);
      expect_record(with_crlf, with_lf);
      expect_record(with_cr, with_lf);
    }
  }
}

}  // namespace
}  // namespace ravik
