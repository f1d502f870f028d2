// The harvest of a list of atoms: harvest forms of the atoms that got a template, in input order,
// and a log of those that did not.

#include <gtest/gtest.h>

#include <filesystem>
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
    std::vector<std::string> lines;
    for (const log::Record& r : capture.records()) {
      if (r.logger != "ravik.prompt_harvester") continue;
      lines.push_back(std::string(r.level == log::Level::Info ? "INFO " : "WARNING ") + r.message);
    }
    return lines;
  }

  testing_support::ScratchDir repo;
  log::CaptureSink capture;
};

std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> names;
  for (const auto& item : map.items()) names.push_back(item.key());
  return names;
}

TEST_F(PromptHarvesterBatchTest, AnEmptyListLogsTheSummaryWithZeros) {
  EXPECT_EQ(process_atoms_templates(Json::array(), repo.path()), Json::array());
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
  const Json input = atoms;

  const Json kept = process_atoms_templates(atoms, repo.path());

  EXPECT_EQ(atoms, input);
  ASSERT_EQ(kept.size(), 2u);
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
  const Json stored = Json::parse(R"([{
    "id": "a1", "provider": "ollama", "file_path": "app.py", "line_number": 2, "detector": "d", "model": null,
    "atom_metadata": {"task_type": "chat"},
    "template": {"template": "old", "version": 3, "created_at": 1.0},
    "template_params": [{"id": 1, "parameters": {}, "created_at": 1.0, "metadata": {}}]
  }])");

  const Json first = process_atoms_templates(stored, repo.path());
  const Json second = process_atoms_templates(stored, repo.path());

  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(keys(first[0]), (std::vector<std::string>{"id", "provider", "file_path", "line_number", "detector", "model",
                                                      "atom_metadata", "template", "template_params",
                                                      "template_version", "template_metadata"}));
  EXPECT_EQ(first[0]["template"], "Hi {name}, caf\xC3\xA9 {place}");
  EXPECT_EQ(keys(first[0]["template_params"]), (std::vector<std::string>{"name", "place"}));
  EXPECT_EQ(dumps(first), dumps(second));
}

TEST_F(PromptHarvesterBatchTest, RefusesWhatIsNoListOfMaps) {
  EXPECT_THROW(process_atoms_templates(Json::object(), repo.path()), WrongTypeError);
  EXPECT_TRUE(batch_log().empty());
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
  repo.write("copy.py", "import requests\n"
                        "r = requests.post(url, json={'prompt': 'Hi {name}, caf\xC3\xA9 {place}'})\n"
                        "x = 1\n");
  repo.write("broken.py", "\xFF\xFE not text\n");
  HarvestSources sources;
  const auto first = sources.get(repo / "app.py", true, repo.path());
  std::filesystem::remove(repo / "app.py");
  EXPECT_EQ(sources.get(repo / "app.py", true, repo.path()), first) << "not read again";
  EXPECT_EQ(sources.get(repo / "copy.py", true, repo.path()), first) << "same content, one parse";
  EXPECT_EQ(first->lines.size(), 4u);
  EXPECT_FALSE(first->calls.empty());
  for (int use = 0; use < 2; ++use) {
    EXPECT_THROW(sources.get(repo / "broken.py", true, repo.path()), DecodeError) << "use " << use;
  }
}

TEST_F(PromptHarvesterBatchTest, EveryAtomOfAFileReportsItsOwnOutcome) {
  repo.write("broken.py", "\xFF\xFE not text\n");
  const Json atoms = Json::parse(R"([
    {"id": "b1", "provider": "ollama", "file_path": "broken.py", "line_number": 1},
    {"id": "a1", "provider": "ollama", "file_path": "app.py", "line_number": 2},
    {"id": "b2", "provider": "ollama", "file_path": "broken.py", "line_number": 1},
    {"id": "a2", "provider": "ollama", "file_path": "app.py", "line_number": 3}
  ])");
  const Json kept = process_atoms_templates(atoms, repo.path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["template"], kept[1]["template"]);
  std::vector<std::string> failures;
  for (const log::Record& r : capture.records()) {
    if (r.level == log::Level::Error) failures.push_back(r.message.substr(0, 38));
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"Error extracting template for atom b1:",
                                                "Error extracting template for atom b2:"}));
}

}  // namespace
}  // namespace ravik
