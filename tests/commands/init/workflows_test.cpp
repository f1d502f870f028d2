/*
 * Checks how init describes a project's workflows: the detection that gives one fixed workflow,
 * the steps that only report themselves, the graph that links workflows, atoms and models, and the
 * document that gathers it all. Results are compared as JSON values, or as dumped text where the
 * order of keys and entries counts too. Console output is caught around a call by output_of, while
 * log lines gather in the fixture's capture, so a test that compares the whole log twice clears it
 * in between.
 */
#include "ravik/commands/init/workflows.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "tests/commands/init/fixture.h"

namespace ravik::commands {
namespace {

using init_testing::output_of;

// Adds nothing to the store fixture, from which capture_, logged() and logged_line() come.
class WorkflowsTest : public db::store_testing::StoreTest {};

TEST_F(WorkflowsTest, DetectionYieldsOnePlaceholderWorkflowWhateverThePath) {
  Json workflows;
  // The folder does not exist, yet detection succeeds, so its result cannot depend on what a
  // repository holds.
  const std::string printed = output_of([&] { workflows = detect_usage_workflows("/no/such/repo"); });

  EXPECT_EQ(dumps(workflows),
            R"([{"name": "Placeholder Workflow 1", "type": "cli", "entry_points": ["placeholder.py"], )"
            R"("description": "Placeholder for a detected workflow"}])");
  EXPECT_EQ(printed,
            "  Analyzing code structure to identify usage patterns\n"
            "  Identifying CLI commands, API endpoints, and main execution paths\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Detecting usage workflows in /no/such/repo",
                                                "INFO Performing static analysis for workflows",
                                                "INFO Detecting entry points",
                                                "INFO Detected 1 workflows (placeholders)"}));
}

TEST_F(WorkflowsTest, StandInsReportThemselvesAndReturnEmptyResults) {
  std::string printed = output_of([] { associate_atoms_with_workflows(); });
  EXPECT_EQ(printed, "  Mapping relationships between LLM calls and their containing workflows\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Associating atoms with workflows",
                                                "INFO Analyzing code paths between atoms and workflows"}));
  capture_.clear();
  printed = output_of([] { create_graph_relationships(); });
  EXPECT_EQ(printed, "  Building relationship graph between workflows, LLM atoms, and models\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Creating graph relationships"}));
  // The printed text is dropped here, as only the returned values count: two empty maps and one
  // empty list.
  output_of([] {
    EXPECT_EQ(analyze_code_paths(), Json::object());
    EXPECT_EQ(perform_static_analysis("/x"), Json::object());
    EXPECT_EQ(detect_entry_points("/x"), Json::array());
  });
}

TEST_F(WorkflowsTest, GraphPairsEveryWorkflowWithEveryAtomAndEachAtomWithItsModel) {
  // The second workflow has no name and the sixth atom no id, and a1 occurs twice, to show that
  // gaps become null and duplicates are kept.
  const Json document = Json::parse(R"({
    "workflows": [{"name": "w1"}, {"type": "cli"}],
    "atoms": [{"id": "a1", "model": "M"}, {"id": "a2", "model": "unknown"}, {"id": "a3", "model": ""},
              {"id": "a4", "model": null}, {"id": "a5"}, {"model": "M"}, {"id": "a1", "model": "M"}]
  })");
  const Json graph = build_workflow_atom_graph(document);

  // The document has no models list, and the model names found in the atoms do not fill the one in
  // the graph.
  EXPECT_EQ(graph["nodes"], Json({{"workflows", document["workflows"]}, {"atoms", document["atoms"]},
                                  {"models", Json::array()}}));
  Json expected_pairs = Json::array();
  // Workflows run outside and atoms inside, giving 2 x 7 = 14 pairs in the order the text
  // comparison below expects.
  for (const Json& workflow : {Json("w1"), Json(nullptr)}) {
    for (const Json& atom_id : {Json("a1"), Json("a2"), Json("a3"), Json("a4"), Json("a5"), Json(nullptr), Json("a1")}) {
      expected_pairs.push_back({workflow, atom_id});
    }
  }
  // Of seven atoms four get a model edge: an empty, null or absent model gives none, while
  // "unknown" counts as a name here.
  EXPECT_EQ(dumps(graph["edges"]),
            dumps(Json{{"workflow_to_atom", expected_pairs},
                       {"atom_to_model", Json::parse(R"([["a1", "M"], ["a2", "unknown"], [null, "M"], ["a1", "M"]])")}}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Building workflow-atom-model graph", "INFO Graph built successfully"}));
}

TEST_F(WorkflowsTest, GraphOfADocumentWithoutListsIsEmpty) {
  // The second document has a workflow but no atoms, so there is nothing to pair it with.
  for (const Json& document : {Json::object(), Json{{"workflows", {{{"name", "w"}}}}, {"atoms", Json::array()}}}) {
    const Json graph = build_workflow_atom_graph(document);
    EXPECT_EQ(graph["nodes"]["atoms"], Json::array());
    EXPECT_EQ(graph["nodes"]["models"], Json::array());
    EXPECT_EQ(dumps(graph["edges"]), R"({"workflow_to_atom": [], "atom_to_model": []})");
  }
  // An absent list counts as empty, but one that is present and null is refused, as is an atom
  // that is not a map.
  EXPECT_THROW(build_workflow_atom_graph({{"atoms", nullptr}}), WrongTypeError);
  EXPECT_THROW(build_workflow_atom_graph({{"atoms", {"not a map"}}}), WrongTypeError);
}

TEST_F(WorkflowsTest, InternalDatabaseListsDistinctModelsAndTheFolderTime) {
  testing_support::ScratchDir repo;
  // Half a second is exact in binary, so the timestamp can be compared with 1600000000.5 without a
  // tolerance.
  const timespec modified[2] = {{1600000000, 500000000}, {1600000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, repo.path().c_str(), modified, 0), 0);
  const Json atoms = Json::parse(R"([{"model": "A"}, {"model": "unknown"}, {"model": "B"}, {"model": "A"},
                                     {"model": ""}, {"id": "x"}, {"model": null}, {"model": null}])");
  const Json project = build_internal_db(repo.path(), {{"s", 1}}, {{"t", 2}}, Json::array({{{"name", "w"}}}), atoms);

  // "unknown", the empty text and the absent model are skipped, whereas null is kept once, which
  // makes three in order of first sight.
  EXPECT_EQ(dumps(project["models"]), R"(["A", "B", null])");
  std::vector<std::string> keys;
  for (const auto& entry : project.items()) keys.push_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"repo_path", "semantic_metadata", "technical_metadata", "workflows",
                                            "atoms", "models", "timestamp"}));
  EXPECT_EQ(project["atoms"], atoms);
  EXPECT_EQ(project["timestamp"], 1600000000.5);
  EXPECT_TRUE(logged_line("INFO Extracted 3 unique model references from atoms"));

  // With "unknown" skipped no model is left, so one fixed name takes its place and is counted as
  // 1.
  EXPECT_EQ(build_internal_db(repo.path(), {}, {}, {}, Json::parse(R"([{"model": "unknown"}])"))["models"],
            Json({"placeholder-model"}));
  EXPECT_TRUE(logged_line("INFO Extracted 1 unique model references from atoms"));
}

TEST_F(WorkflowsTest, InternalDatabaseOfAMissingFolderFailsAfterCountingModels) {
  EXPECT_THROW(build_internal_db("/no/such/repo", {}, {}, {}, Json::array()), FileNotFoundError);
  // The count of 1 for an empty atom list is logged before the folder's time is read, which is
  // where the call fails.
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Building internal database",
                                                "INFO Extracted 1 unique model references from atoms"}));
}

}  // namespace
}  // namespace ravik::commands
