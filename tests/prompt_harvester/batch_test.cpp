// The harvest of a list of atoms: harvest forms of the atoms that got a template, in input order,
// and a log of those that did not.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/log.h"
#include "ravik/prompt_harvester/prompt_harvester.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

class PromptHarvesterBatchTest : public ::testing::Test {
 protected:
  PromptHarvesterBatchTest() {
    repo.write("app.py",
               "import requests\n"
               "r = requests.post(url, json={'prompt': 'Hi {name}, caf\xC3\xA9 {place}'})\n"
               "x = 1\n");
    repo.write("empty.py", "requests.post(url, json={'prompt': ''})\n");
  }

  // The records of the batch's own logger as "LEVEL message".
  std::vector<std::string> batch_log() const {
    // The whole capture is read at each call, so a test that runs two batches sees the lines of
    // both.
    std::vector<std::string> lines;
    for (const log::Record& r : capture.records()) {
      // Records of other loggers would upset the exact comparisons made with this list.
      if (r.logger != "ravik.prompt_harvester") continue;
      // Any level but Info is labelled WARNING here; the test that looks for errors reads the
      // capture itself.
      lines.push_back(std::string(r.level == log::Level::Info ? "INFO " : "WARNING ") + r.message);
    }
    return lines;
  }

  testing_support::ScratchDir repo;
  log::CaptureSink capture;
};

// Names come in the order in which the map holds them, so comparing the result checks the position
// of a key as well as its presence.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> names;
  for (const auto& item : map.items()) names.push_back(item.key());
  return names;
}

TEST_F(PromptHarvesterBatchTest, AnEmptyListLogsTheSummaryWithZeros) {
  EXPECT_EQ(process_atoms_templates(Json::array(), repo.path()), Json::array());
  // With nothing ignored, the closing list of ignored atoms is left out altogether and the log
  // ends with the Kept line.
  EXPECT_EQ(batch_log(), (std::vector<std::string>{"INFO Starting template extraction for 0 atoms",
                                                   "INFO Completed template extraction for 0 atoms",
                                                   "INFO ✅ Kept 0 atoms with templates"}));
}

TEST_F(PromptHarvesterBatchTest, KeepsTheAtomsWithTemplatesInOrderAndReportsTheOthers) {
  const Json atoms = Json::parse(R"([
    {"id": "a1", "provider": "ollama", "file_path": "app.py", "line_number": 2, "detector": "LocalRuntimeFinder",
     "model": "llama3", "pattern_type": "requests_post"},
    {"id": "a2", "provider": "ollama", "file_path": "app.py", "line_number": 30, "detector": "LocalRuntimeFinder",
     "model": null},
    {"id": "a3", "provider": "ollama", "file_path": "empty.py", "line_number": 1},
    {"id": "a4", "provider": "ollama", "line_number": 1}
  ])");
  // A copy to compare with afterwards: the harvest must leave the caller's atoms as they were.
  const Json input = atoms;

  const Json kept = process_atoms_templates(atoms, repo.path());

  EXPECT_EQ(atoms, input);
  ASSERT_EQ(kept.size(), 2u);
  // Comparing the dumped text pins the order of the keys too: first the atom's own, carried over
  // unchanged, then the template keys.
  EXPECT_EQ(dumps(kept[0]),
            dumps(Json::parse(R"({"id": "a1", "provider": "ollama", "file_path": "app.py", "line_number": 2,
                "detector": "LocalRuntimeFinder", "model": "llama3", "pattern_type": "requests_post",
                "template": "Hi {name}, caf\u00e9 {place}", "template_version": 1,
                "template_params": {"name": {"description": "Parameter 'name' used in template"},
                                    "place": {"description": "Parameter 'place' used in template"}},
                "template_metadata": {"extraction_method": "direct_constant"}})")));
  // An empty template text is a template all the same.
  EXPECT_EQ(kept[1]["id"], "a3");
  EXPECT_EQ(kept[1]["template"], "");

  // The 23 counts characters: the template takes 24 bytes, because é has two. The pair in brackets
  // is the atom's place in the input, so ignored atoms use up numbers as well. A detector or
  // pattern that the atom does not have is reported as unknown.
  EXPECT_EQ(batch_log(),
            (std::vector<std::string>{
                "INFO Starting template extraction for 4 atoms",
                "INFO Successfully extracted template for atom a1 (1/4): 23 chars, 2 params",
                "WARNING ⚠️  Ignoring atom a2 (2/4) - no template extracted from app.py:30",
                "INFO Successfully extracted template for atom a3 (3/4): 0 chars, 0 params",
                "WARNING ⚠️  Ignoring atom a4 (4/4) - no template extracted from unknown:1",
                "INFO Completed template extraction for 4 atoms",
                "INFO ✅ Kept 2 atoms with templates",
                "WARNING ⚠️  Ignored 2 atoms without templates:",
                "WARNING    - ollama in app.py:30 (detector: LocalRuntimeFinder, pattern: unknown)",
                "WARNING    - ollama in unknown:1 (detector: unknown, pattern: unknown)",
            }));
}

TEST_F(PromptHarvesterBatchTest, ReplacesTheStoredTemplateKeysInPlaceAndAddsTheNewOnesAtTheEnd) {
  // Here template is a map and template_params a list; the harvest puts a text and a map in their
  // places.
  const Json stored = Json::parse(R"([{
    "id": "a1", "provider": "ollama", "file_path": "app.py", "line_number": 2, "detector": "d", "model": null,
    "atom_metadata": {"task_type": "chat"},
    "template": {"template": "old", "version": 3, "created_at": 1.0},
    "template_params": [{"id": 1, "parameters": {}, "created_at": 1.0, "metadata": {}}]
  }])");

  // The same atom is harvested twice. Equal dumps show that the result holds nothing that changes
  // from run to run, such as the time.
  const Json first = process_atoms_templates(stored, repo.path());
  const Json second = process_atoms_templates(stored, repo.path());

  ASSERT_EQ(first.size(), 1u);
  // template and template_params stay in eighth and ninth place although their values change type,
  // and atom_metadata is carried over. template_version and template_metadata, absent before, go
  // last.
  EXPECT_EQ(keys(first[0]), (std::vector<std::string>{"id", "provider", "file_path", "line_number", "detector", "model",
                                                      "atom_metadata", "template", "template_params",
                                                      "template_version", "template_metadata"}));
  EXPECT_EQ(first[0]["template"], "Hi {name}, caf\xC3\xA9 {place}");
  EXPECT_EQ(keys(first[0]["template_params"]), (std::vector<std::string>{"name", "place"}));
  EXPECT_EQ(dumps(first), dumps(second));
}

TEST_F(PromptHarvesterBatchTest, RefusesWhatIsNoListOfMaps) {
  // The type of the whole is checked before the first log line is written. The empty log has to be
  // confirmed before the second call below, whose records go to the same capture.
  EXPECT_THROW(process_atoms_templates(Json::object(), repo.path()), WrongTypeError);
  EXPECT_TRUE(batch_log().empty());
  // Elements are checked as they are reached, not in advance: a1 is harvested and logged as 1/2
  // before the text in second place raises the error.
  const Json with_a_text = Json::array({{{"id", "a1"}, {"provider", "ollama"}, {"file_path", "app.py"},
                                         {"line_number", 2}},
                                        "a2"});
  EXPECT_THROW(process_atoms_templates(with_a_text, repo.path()), WrongTypeError);
  // The harvest ended at the bad element: no summary.
  EXPECT_EQ(batch_log().back(), "INFO Successfully extracted template for atom a1 (1/2): 23 chars, 2 params");
}

// A file is read and parsed at its first use in a batch; its later atoms reuse that, files of
// equal content share one parse, and a failure is raised again at every use.
TEST_F(PromptHarvesterBatchTest, SourcesAreReadAndParsedOncePerBatch) {
  // Byte for byte the text of app.py; only the file name differs.
  repo.write("copy.py", "import requests\n"
                        "r = requests.post(url, json={'prompt': 'Hi {name}, caf\xC3\xA9 {place}'})\n"
                        "x = 1\n");
  // The byte FF cannot occur in UTF-8, so decoding fails at the very start.
  repo.write("broken.py", "\xFF\xFE not text\n");
  HarvestSources sources;
  const auto first = sources.get(repo / "app.py", true, repo.path());
  // With the file gone another read would fail, so the next get can only answer from what sources
  // holds.
  std::filesystem::remove(repo / "app.py");
  EXPECT_EQ(sources.get(repo / "app.py", true, repo.path()), first) << "not read again";
  EXPECT_EQ(sources.get(repo / "copy.py", true, repo.path()), first) << "same content, one parse";
  // Three lines of code and the empty piece after the final newline make four.
  EXPECT_EQ(first->lines.size(), 4u);
  EXPECT_FALSE(first->calls.empty());
  // The second round shows that a failure is neither forgotten nor turned into an empty result.
  for (int use = 0; use < 2; ++use) {
    EXPECT_THROW(sources.get(repo / "broken.py", true, repo.path()), DecodeError) << "use " << use;
  }
}

TEST_F(PromptHarvesterBatchTest, EveryAtomOfAFileReportsItsOwnOutcome) {
  repo.write("broken.py", "\xFF\xFE not text\n");
  // The broken file comes first and third, so its failure must not end the batch or spoil the
  // atoms that follow. a1 and a2 stand on the same call, and both get its template.
  const Json atoms = Json::parse(R"([
    {"id": "b1", "provider": "ollama", "file_path": "broken.py", "line_number": 1},
    {"id": "a1", "provider": "ollama", "file_path": "app.py", "line_number": 2},
    {"id": "b2", "provider": "ollama", "file_path": "broken.py", "line_number": 1},
    {"id": "a2", "provider": "ollama", "file_path": "app.py", "line_number": 2}
  ])");
  const Json kept = process_atoms_templates(atoms, repo.path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["template"], kept[1]["template"]);
  std::vector<std::string> failures;
  for (const log::Record& r : capture.records()) {
    // 38 characters reach exactly to the colon after a two-character id. The reason for the
    // failure comes after that and is left out of the comparison; longer ids would need a larger
    // number.
    if (r.level == log::Level::Error) failures.push_back(r.message.substr(0, 38));
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"Error extracting template for atom b1:",
                                                "Error extracting template for atom b2:"}));
}

// Two functions, each with its own post; `order` names them top to bottom. The summarize post
// sends an f-string prompt, the chat post messages, which hold no prompt to harvest.
std::string two_calls(const std::vector<std::string>& order) {
  std::string code = "import requests\n";
  for (const std::string& name : order) {
    if (name == "summarize") {
      code += "\n\ndef summarize(text):\n"
              "    r = requests.post(\"http://localhost:11434/api/generate\", json={\"model\": \"llama3\", "
              "\"prompt\": f\"Summarize this text: {text}\"})\n"
              "    return r.json()[\"response\"]\n";
    } else {
      // Reached for any name other than summarize.
      code += "\n\ndef chat(msg):\n"
              "    r = requests.post(\"http://localhost:11434/api/chat\", json={\"model\": \"mistral\", "
              "\"messages\": [{\"role\": \"user\", \"content\": msg}]})\n"
              "    return r.json()[\"message\"][\"content\"]\n";
    }
  }
  return code;
}

// Holds just what names the call: with no detector, model or pattern, the match rests on provider,
// file and line.
Json ollama_atom(const std::string& id, const std::string& file, int line) {
  return {{"id", id}, {"provider", "ollama"}, {"file_path", file}, {"line_number", line}};
}

// The template of each atom of `atoms` that got one, by id.
std::map<std::string, std::string> templates_by_id(const Json& atoms, const std::string& repo_path) {
  // An atom without a template is missing from this map, so comparing the map also checks that it
  // got none. Ids have to differ within a list, since a later atom would replace an earlier one of
  // the same id.
  std::map<std::string, std::string> found;
  for (const Json& kept : process_atoms_templates(atoms, repo_path)) {
    found[kept["id"].get<std::string>()] = kept["template"].get<std::string>();
  }
  return found;
}

// Each atom gets the template of the call on its own line, however near another call stands and
// whichever comes first in the tree; a call without a prompt gives its atom none, not a
// neighbour's.
TEST_F(PromptHarvesterBatchTest, EachAtomGetsTheTemplateOfItsOwnCall) {
  struct Case {
    std::string name;
    std::string code;
    Json atoms;
    std::map<std::string, std::string> expected;
  };
  std::string top_of_every_function = "import requests\n";
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    top_of_every_function += "def task" + n + "(x):\n    return requests.post(u, json={'prompt': f'Task " + n +
                             ": {x}'})\n";
  }
  Json every_function = Json::array();
  std::map<std::string, std::string> every_template;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    // The line number has to follow the layout built above; one less would put the atom on the def
    // line instead of the call.
    every_function.push_back(ollama_atom("t" + n, "tasks.py", 1 + 2 * i));
    every_template["t" + n] = "Task " + n + ": {x}";
  }
  // In the first two cases chat is missing from the expected map: summarize has the one prompt in
  // the file, and chat must not borrow it. In the third the calls are two lines apart, so a
  // neighbour's template would show by its task number.
  const std::vector<Case> cases = {
      {"summarize above chat", two_calls({"summarize", "chat"}),
       Json::array({ollama_atom("summarize", "calls.py", 5), ollama_atom("chat", "calls.py", 10)}),
       {{"summarize", "Summarize this text: {text}"}}},
      {"chat above summarize, four lines apart", two_calls({"chat", "summarize"}),
       Json::array({ollama_atom("chat", "calls.py", 5), ollama_atom("summarize", "calls.py", 10)}),
       {{"summarize", "Summarize this text: {text}"}}},
      {"a call at the top of every function", top_of_every_function, every_function, every_template},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first atom names the file for the whole case. The second case writes calls.py again with
    // the functions swapped, so a source kept from the batch before would give the wrong result.
    const std::string file = c.atoms[0]["file_path"].get<std::string>();
    repo.write(file, c.code);
    EXPECT_EQ(templates_by_id(c.atoms, repo.path()), c.expected);
  }
}

// An atom whose line holds no call of its provider (a detector that names a nearby line) takes
// the nearest such call that no other atom stands on, the one above on a tie.
TEST_F(PromptHarvesterBatchTest, AnAtomBesideItsCallTakesTheNearestCallNoOtherAtomStandsOn) {
  repo.write("near.py",
             "import requests\n"
             "requests.post(u, json={'prompt': 'first'})\n"
             "x = 1\n"
             "y = 2\n"
             "z = 3\n"
             "requests.post(u, json={'prompt': 'second'})\n");
  struct Case {
    std::string name;
    Json atoms;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nearest below", Json::array({ollama_atom("a", "near.py", 5)}), {{"a", "second"}}},
      {"nearest above", Json::array({ollama_atom("a", "near.py", 3)}), {{"a", "first"}}},
      {"a tie goes up", Json::array({ollama_atom("a", "near.py", 4)}), {{"a", "first"}}},
      {"another atom's call is passed over",
       Json::array({ollama_atom("a", "near.py", 3), ollama_atom("b", "near.py", 2)}),
       {{"a", "second"}, {"b", "first"}}},
      {"and gives nothing when it was the only one near",
       Json::array({ollama_atom("a", "near.py", 3), ollama_atom("b", "near.py", 2),
                    ollama_atom("c", "near.py", 6)}),
       {{"b", "first"}, {"c", "second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(templates_by_id(c.atoms, repo.path()), c.expected);
  }
}

// A version made by transform stands for its source's call: it is harvested there, wherever its
// own stored line points, and not at all when its source is not in the list.
TEST_F(PromptHarvesterBatchTest, AVersionIsHarvestedAtItsSourcesCall) {
  repo.write("cases.py",
             "import requests\n"
             "requests.post(u, json={'prompt': 'case 0-0'})\n"
             "requests.post(u, json={'prompt': 'case 0-1'})\n");
  Json source = ollama_atom("s", "cases.py", 3);
  Json version = ollama_atom("s_v1", "cases.py", 2);  // the line it was made at, since shifted
  version["provider"] = "openai";                     // the rewired call, not in the code
  version["derived_from"] = "s";
  // This one is two steps from its source and names a file that is not written here, so it gets a
  // template only if derived_from is followed through s_v1 to s.
  Json version_of_version = ollama_atom("s_v1_v1", "gone.py", 40);
  version_of_version["derived_from"] = "s_v1";
  Json orphan = ollama_atom("o_v1", "cases.py", 2);
  orphan["derived_from"] = "o";

  // The source stands last, so a version has to be resolved against the whole list and not just
  // the atoms before it.
  const Json kept = process_atoms_templates(Json::array({version, version_of_version, orphan, source}), repo.path());
  // Three of the four are kept, in input order; the orphan is dropped.
  ASSERT_EQ(kept.size(), 3u);
  for (const Json& atom : kept) {
    SCOPED_TRACE(atom["id"].get<std::string>());
    EXPECT_EQ(atom["template"], "case 0-1");
  }
  EXPECT_EQ(kept[0]["line_number"], 2) << "the harvest form is the version's own map";
  EXPECT_EQ(kept[0]["provider"], "openai");
  const std::vector<std::string> log = batch_log();
  // The warning is searched for rather than compared with the whole log, because the other lines
  // are not at issue here.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "WARNING Atom o_v1 derives from o, which is not among the atoms harvested: its call is "
                      "unknown"),
            log.end());
}

}  // namespace
}  // namespace ravik
