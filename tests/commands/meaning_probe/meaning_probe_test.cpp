// Semantic analysis of one atom (what is asked of the model, what is stored from its reply) and
// the meaning-probe command over a stored project.

#include "ravik/commands/meaning_probe/meaning_probe.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "ravik/base/errors.h"
#include "ravik/cli/app.h"
#include "ravik/db/store_gateway.h"
#include "tests/fixtures/meaning/model_stub.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

// Logger name by which logged_by picks out the lines of this command, so that whole lists can be
// compared without the lines other modules write.
constexpr const char* kProbe = "ravik.commands.meaning_probe";
// Becomes repo/app.py in the scratch folder and is expected in the prompt word for word.
constexpr const char* kSource = "import requests\n\ndef care(plant):\n    return requests.post(URL, json={})\n";
constexpr const char* kTemplate = "Care for {plant} in {zone}";

// A readable reply with flaws in its entries: a key nobody asked for, a parameter without a name
// and an example group without values. Two of three parameters and one of two example groups can
// therefore be stored. "cactus" lacks a type and a confidence, to show the defaults.
const char* const kFullReply = R"({
  "template_semantics": {"template_purpose": "Plant care", "domain_context": "gardening",
                         "output_structure": "list", "complexity_level": "simple", "ignored": 1},
  "parameters": [
    {"parameter_name": "plant", "semantic_type": "plant_name", "semantic_description": "A plant",
     "value_domain": "houseplants", "constraints": {"unit": "°C", "max": 40}},
    {"semantic_type": "orphan"},
    {"parameter_name": "zone", "semantic_type": "climate_zone", "constraints": []}
  ],
  "examples": [
    {"parameter_name": "plant", "example_values": [{"value": "fern", "type": "common_case", "confidence": 0.9},
                                                   {"value": "cactus"}]},
    {"parameter_name": "zone", "example_values": []}
  ]})";

// Gives each test a store, a stubbed model whose replies it sets and whose prompts it can read
// back, and a repository with one source file.
class MeaningProbeTest : public meaning_testing::ModelStubTest {
 protected:
  void SetUp() override {
    ModelStubTest::SetUp();
    scratch_.write("repo/app.py", kSource);
  }

  std::string repo() const { return scratch_ / "repo"; }

  // An atom as a project document holds it. The line number 3 and the provider are repeated as
  // fixed text in request(), so the two must change together.
  static Json atom_map(const std::string& id, const std::string& file_path = "app.py", Json model = "llama3") {
    return {{"id", id}, {"provider", "ollama"}, {"file_path", file_path}, {"line_number", 3}, {"model", model}};
  }

  // A project at the scratch repository holding `atoms`; each atom named in `with_template`
  // gets the template and no parameter set.
  std::int64_t store_project(const Json& atoms, const std::vector<std::string>& with_template) const {
    const std::int64_t project_id =
        db::save_project({{"repo_path", repo()}, {"timestamp", 1.0}, {"name", "garden"}, {"atoms", atoms}});
    // EXPECT is needed here because a failing ASSERT returns without a value, which a function
    // with a result cannot do.
    for (const std::string& id : with_template) EXPECT_TRUE(db::save_atom_template(id, kTemplate));
    return project_id;
  }

  // Two parameter sets for the atom; the second one is the newer.
  static void store_parameter_sets(const std::string& id) {
    const std::int64_t older = db::save_template_params(id, Json::parse(R"({"plant": {"description": "old"}})"));
    const std::int64_t newer = db::save_template_params(
        id, Json::parse(R"({"plant": {"description": "A plant"}, "zone": "free text", "season": {"kind": "enum"},
                            "count": {"description": 3}})"));
    // Two saves in quick succession may bear the same time, so the times are set by hand to make
    // sure which set is the newer.
    run("UPDATE template_params SET created_at = ? WHERE id = ?", {1.0, older});
    run("UPDATE template_params SET created_at = ? WHERE id = ?", {2.0, newer});
  }

  // Spells out the complete prompt expected for one atom, so that a changed value, label or order
  // fails the comparison.
  static std::string request(const std::string& file_content, const std::string& model,
                             const std::string& parameters_info, const std::string& file_path = "app.py") {
    return std::string("[template]") + kTemplate + "[file_content]" + file_content + "[file_path]" + file_path +
           "[line_number]3[provider]ollama[model]" + model + "[parameters_info]" + parameters_info;
  }

  // Template semantics stored for the atom's current template, as an analysis leaves them.
  static void store_current_semantics(const std::string& id, const std::string& purpose) {
    // The atom must already be stored, since the result of get_atom is used unchecked. Its
    // template and parameter sets must be final too: the basis is taken from the atom as it is
    // now, and a later change makes the next analysis treat these semantics as outdated. A failing
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(db::save_template_semantics(id, purpose, ""));
    ASSERT_TRUE(db::record_template_basis(id, semantics_basis(*db::get_atom(id))));
  }

  // Reads the values of atom a1 only, in the order the store returns them.
  static Json example_values(const std::string& parameter) {
    Json values = Json::array();
    for (const Json& row : db::get_parameter_examples("a1", parameter)) values.push_back(row["example_value"]);
    return values;
  }
};

TEST_F(MeaningProbeTest, DescribesTheAtomAndStoresTheDescription) {
  store_project(Json::array({atom_map("a1")}), {"a1"});
  store_parameter_sets("a1");
  model_replies(kFullReply);
  // Storing the project logs as well, so the capture is emptied to leave only what the analysis
  // writes.
  capture_.clear();

  EXPECT_TRUE(analyze_atom_semantics(atom_map("a1")));

  // The newer set comes first and the older one after it, which is why plant is listed twice. An
  // entry that is plain text serves as its own description, a map without one gives "No
  // description", and the number 3 is written out as text.
  EXPECT_EQ(prompts(), std::vector<std::string>{request(kSource, "llama3",
                                                        "Existing parameters:\n"
                                                        "  - plant: A plant\n"
                                                        "  - zone: free text\n"
                                                        "  - season: No description\n"
                                                        "  - count: 3\n"
                                                        "  - plant: old")});
  const auto semantics = rows(
      "SELECT template_purpose, domain_context, output_structure, output_description, complexity_level, "
      "language_style, version FROM template_semantics WHERE atom_id = 'a1'");
  // Fields the reply leaves out are stored as null, and its extra key "ignored" leaves no trace.
  EXPECT_EQ(Json(semantics), Json::parse(R"([{"template_purpose": "Plant care", "domain_context": "gardening",
      "output_structure": "list", "output_description": null, "complexity_level": "simple", "language_style": null,
      "version": 1}])"));
  const auto parameters = rows(
      "SELECT parameter_name, semantic_type, semantic_description, value_domain, value_pattern, "
      "generation_strategy, constraints_json FROM parameter_semantics ORDER BY parameter_name");
  EXPECT_EQ(Json(parameters), Json::parse(R"([
      {"parameter_name": "plant", "semantic_type": "plant_name", "semantic_description": "A plant",
       "value_domain": "houseplants", "value_pattern": null, "generation_strategy": null,
       "constraints_json": "{\"unit\": \"\\u00b0C\", \"max\": 40}"},
      {"parameter_name": "zone", "semantic_type": "climate_zone", "semantic_description": "",
       "value_domain": null, "value_pattern": null, "generation_strategy": null, "constraints_json": null}])"));
  const auto examples = rows(
      "SELECT example_value, example_type, confidence_score, source FROM parameter_examples "
      "ORDER BY confidence_score DESC");
  // Without a type and confidence of its own, "cactus" gets "generated" and 1.0, and so sorts
  // ahead of "fern" with 0.9.
  EXPECT_EQ(Json(examples), Json::parse(R"([
      {"example_value": "cactus", "example_type": "generated", "confidence_score": 1.0, "source": "updated_examples"},
      {"example_value": "fern", "example_type": "common_case", "confidence_score": 0.9, "source": "updated_examples"}])"));

  // The totals in the last line include the refused entries: 2/3 for the nameless parameter and
  // 1/2 for the group without values, each of which has a warning of its own.
  EXPECT_EQ(logged_by(kProbe), (std::vector<std::string>{
                                   "INFO Analyzing semantics for atom a1",
                                   "DEBUG Successfully read file content for atom a1",
                                   "INFO Calling LLM for semantic analysis of atom a1",
                                   "INFO Received semantic analysis response for atom a1",
                                   "INFO Successfully parsed semantic analysis for atom a1",
                                   "WARNING Parameter missing name in analysis for atom a1",
                                   "WARNING Invalid example group for atom a1",
                                   "INFO Semantic analysis saved for atom a1: template=✅, parameters=2/3, examples=1/2",
                               }));
}

TEST_F(MeaningProbeTest, StoredSemanticsAreKeptUnlessForced) {
  store_project(Json::array({atom_map("a1")}), {"a1"});
  store_current_semantics("a1", "Earlier");
  // The reply will describe zone again but does not mention pot, so the two show what a forced
  // analysis overwrites and what it leaves.
  ASSERT_TRUE(db::save_parameter_semantics("a1", "zone", "old_zone", "kept"));
  ASSERT_TRUE(db::save_parameter_semantics("a1", "pot", "pot_size", "not named again"));
  model_replies(kFullReply);
  capture_.clear();

  EXPECT_TRUE(analyze_atom_semantics(atom_map("a1"), false));
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(logged_by(kProbe), (std::vector<std::string>{"INFO Analyzing semantics for atom a1",
                                                         "INFO Semantics already exist for atom a1, skipping"}));
  // The skip is decided before the repository is looked up, so an atom already described costs
  // neither that search nor a model call.
  EXPECT_FALSE(logged_line("DEBUG Finding project repository path for atom a1"));
  EXPECT_EQ(rows("SELECT template_purpose FROM template_semantics")[0]["template_purpose"], "Earlier");

  EXPECT_TRUE(analyze_atom_semantics(atom_map("a1"), true));
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_EQ(Json(rows("SELECT template_purpose FROM template_semantics")),
            Json::parse(R"([{"template_purpose": "Plant care"}])"));
  // zone changes from old_zone to climate_zone and pot survives: under an unchanged template, new
  // parameters are merged into the stored ones by name.
  EXPECT_EQ(Json(rows("SELECT parameter_name, semantic_type FROM parameter_semantics ORDER BY parameter_name")),
            Json::parse(R"([{"parameter_name": "plant", "semantic_type": "plant_name"},
                            {"parameter_name": "pot", "semantic_type": "pot_size"},
                            {"parameter_name": "zone", "semantic_type": "climate_zone"}])"));
}

// The prompt edited in its variable: the id stays, and so would semantics describing parameters the
// template no longer has. They are made again, replacing the old ones whole, or kept whole when
// the model cannot be asked.
TEST_F(MeaningProbeTest, SemanticsFollowTheTemplate) {
  store_project(Json::array({atom_map("a1")}), {});
  ASSERT_TRUE(db::save_atom_template("a1", "Write in {style} about {topic}"));
  ASSERT_GT(db::save_template_params("a1", Json::parse(R"({"style": {}, "topic": {}})")), 0);
  model_replies(R"({"template_semantics": {"template_purpose": "Essays"},
      "parameters": [{"parameter_name": "style", "semantic_type": "tone"}, {"parameter_name": "topic"}],
      "examples": [{"parameter_name": "style", "example_values": [{"value": "terse"}]}]})");
  ASSERT_TRUE(analyze_atom_semantics(atom_map("a1")));
  // Takes a snapshot of all three tables, so that one comparison shows whether a description was
  // kept or replaced as a whole.
  const auto described = [] {
    return Json::array({Json(rows("SELECT template_purpose FROM template_semantics")),
                        Json(rows("SELECT parameter_name FROM parameter_semantics ORDER BY parameter_name")),
                        Json(rows("SELECT parameter_name, example_value FROM parameter_examples"))});
  };
  const Json essays = described();

  ASSERT_TRUE(db::save_atom_template("a1", kTemplate));
  ASSERT_GT(db::save_template_params("a1", Json::parse(R"({"plant": {}, "zone": {}})")), 0);
  // The template has changed by now, so the analysis must ask the model and cannot fall back on
  // skipping.
  model_fails();
  capture_.clear();
  EXPECT_FALSE(analyze_atom_semantics(atom_map("a1")));
  EXPECT_TRUE(logged_line("INFO Semantics of atom a1 are not of its current template, analysing it again"));
  // The old description may go only once a new one is at hand; here the call fails and style,
  // topic and the example "terse" are all still there.
  EXPECT_EQ(described(), essays);

  model_replies(kFullReply);
  capture_.clear();
  EXPECT_TRUE(analyze_atom_semantics(atom_map("a1")));
  // Unlike a forced run on the same template, this one also removes parameters the reply does not
  // name: style and topic are gone, together with the example of style.
  EXPECT_EQ(described(), Json::parse(R"([[{"template_purpose": "Plant care"}],
      [{"parameter_name": "plant"}, {"parameter_name": "zone"}],
      [{"parameter_name": "plant", "example_value": "fern"}, {"parameter_name": "plant", "example_value": "cactus"}]])"));
  EXPECT_EQ(logged_by(kProbe).back(), "INFO Semantic analysis saved for atom a1: template=✅, parameters=2/3, examples=1/2");

  // Unchanged, the template is not analysed again; a parameter set changed alone is a change.
  const std::size_t asked = prompts().size();
  // The successful analysis recorded the new basis, so this call succeeds without another prompt.
  EXPECT_TRUE(analyze_atom_semantics(atom_map("a1")));
  EXPECT_EQ(prompts().size(), asked);
  // No field of the template is named pot, yet the extra parameter set alone makes the stored
  // semantics outdated.
  ASSERT_GT(db::save_template_params("a1", Json::parse(R"({"plant": {}, "zone": {}, "pot": {}})")), 0);
  EXPECT_TRUE(analyze_atom_semantics(atom_map("a1")));
  EXPECT_EQ(prompts().size(), asked + 1);

  // A reply that cannot be stored whole changes nothing.
  model_replies(R"({"template_semantics": {"template_purpose": "x"}, "parameters": [{"parameter_name": 7}]})");
  ASSERT_TRUE(db::save_atom_template("a1", "Other {thing}"));
  // The template part of this reply is sound and only the numeric parameter name is not. As
  // semantics of an earlier template are being replaced, neither part is stored, and the two
  // parameters of the last good reply remain.
  EXPECT_FALSE(analyze_atom_semantics(atom_map("a1")));
  EXPECT_EQ(described()[0], Json::parse(R"([{"template_purpose": "Plant care"}])"));
  EXPECT_EQ(count("parameter_semantics"), 2);
}

TEST_F(MeaningProbeTest, AnAtomThatCannotBeAnalysedGivesFalse) {
  store_project(Json::array({atom_map("a1"), atom_map("bare")}), {"a1"});
  // Stored semantics must not hide the lack of a template: if they were looked at first, the call
  // would skip this atom and return true.
  ASSERT_TRUE(db::save_template_semantics("bare", "stored anyway", ""));
  // Saved by itself and listed in no project, this atom has a template but no repository in which
  // to find its file.
  ASSERT_TRUE(db::save_atom(Atom("solo", "ollama", "app.py", 3, "ast", nullptr, std::nullopt, AtomTemplate(kTemplate))));
  model_replies(kFullReply);
  // Each case stops before the model is asked. The one without an id shows that the absent value
  // is written as None in the log.
  const std::vector<std::pair<Json, std::string>> cases = {
      {atom_map("ghost"), "ERROR Atom ghost not found or has no template"},
      {atom_map("bare"), "ERROR Atom bare not found or has no template"},
      {Json{{"provider", "ollama"}}, "ERROR Atom None not found or has no template"},
      {atom_map("solo"), "ERROR Could not find project repository path for atom solo"},
  };
  for (const auto& [atom, logged] : cases) {
    capture_.clear();
    EXPECT_FALSE(analyze_atom_semantics(atom)) << logged;
    EXPECT_EQ(logged_by(kProbe).back(), logged);
  }
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(count("parameter_semantics"), 0);
  // An atom that is not a map at all is an error of the caller and throws, whereas an unusable
  // atom gives false.
  EXPECT_THROW(analyze_atom_semantics(Json::array({"a1"})), WrongTypeError);
}

TEST_F(MeaningProbeTest, MissingKnowledgeIsToldToTheModelAsSuch) {
  // The source file does not exist and the model name is empty, but neither keeps the atom from
  // being analysed.
  store_project(Json::array({atom_map("a1", "missing.py", "")}), {"a1"});
  model_replies(kFullReply);
  capture_.clear();

  EXPECT_TRUE(analyze_atom_semantics(atom_map("a1")));

  const std::string reason = "File not found: " + repo() + "/missing.py";
  // The reason for the failed read takes the place of the file's content in the prompt, and the
  // empty model name becomes "unknown".
  EXPECT_EQ(prompts(), std::vector<std::string>{request("File content could not be read: " + reason, "unknown",
                                                        "No existing parameter information available", "missing.py")});
  EXPECT_TRUE(logged_line("WARNING Failed to read file content for atom a1: " + reason));
}

// Such a reply used to overflow the stack when its constraints were written back as JSON text.
TEST_F(MeaningProbeTest, AReplyNestedTooDeeplyIsOneThatCannotBeParsed) {
  store_project(Json::array({atom_map("a1")}), {"a1"});
  // The 25,000 brackets are closed again, so the text is well formed and its depth is the only
  // reason to refuse it.
  model_replies(R"({"template_semantics": {"template_purpose": "x"}, "parameters": [{"parameter_name": "plant", )"
                R"("constraints": )" + std::string(25'000, '[') + std::string(25'000, ']') + "}]}");
  capture_.clear();

  EXPECT_FALSE(analyze_atom_semantics(atom_map("a1")));
  EXPECT_EQ(logged_by(kProbe).back(),
            "ERROR Failed to parse LLM response for atom a1: Could not parse semantic JSON from LLM response after "
            "trying all strategies");
  // The reply is refused while it is read, so even its sound template part leaves no row.
  EXPECT_EQ(count("template_semantics"), 0);
  EXPECT_EQ(count("parameter_semantics"), 0);
}

TEST_F(MeaningProbeTest, WhatIsStoredFollowsTheReply) {
  store_project(Json::array({atom_map("a1")}), {"a1"});
  const std::string described = R"("template_semantics": {"template_purpose": "x"})";
  // One reply and what it must lead to: the return value, the last log line and the number of rows
  // left in the two semantics tables.
  struct Case {
    std::string reply;
    bool result;
    std::string last_line;
    std::int64_t template_rows;
    std::int64_t parameter_rows;
  };
  // Start of the line logged when a reply can be read as JSON but its content breaks off the
  // analysis.
  const std::string broke = "ERROR Error during semantic analysis for atom a1: ";
  // The row counts show how far each reply got, as the template is stored first, then the
  // parameters, then the examples. Rows written before a bad entry stay: a good plant followed by
  // the text "zone" gives 1 and 1. An empty map or empty text in place of a list counts as no
  // entries, while null is refused. Empty template semantics end the analysis before anything is
  // stored.
  const std::vector<Case> cases = {
      {"Sorry, I cannot do that.", false,
       "ERROR Failed to parse LLM response for atom a1: Could not parse semantic JSON from LLM response after "
       "trying all strategies",
       0, 0},
      {R"({"template_semantics": {}, "parameters": [{"parameter_name": "plant"}]})", false,
       "ERROR No template semantics found in response for atom a1", 0, 0},
      {"{" + described + "}", true,
       "INFO Semantic analysis saved for atom a1: template=✅, parameters=0/0, examples=0/0", 1, 0},
      {"{" + described + R"(, "parameters": {}, "examples": ""})", true,
       "INFO Semantic analysis saved for atom a1: template=✅, parameters=0/0, examples=0/0", 1, 0},
      {R"({"template_semantics": ["x"]})", false, broke + "'template_semantics' of the reply is not a map", 0, 0},
      {"{" + described + R"(, "parameters": null})", false, broke + "'parameters' of the reply is not a list", 1, 0},
      {"{" + described + R"(, "parameters": [{"parameter_name": "plant"}, "zone"]})", false,
       broke + "an entry of the reply is not a map", 1, 1},
      {"{" + described + R"(, "parameters": [{"parameter_name": "plant"}], "examples": [
           {"parameter_name": "plant", "example_values": [{"type": "no value"}]},
           {"parameter_name": "zone", "example_values": [{"value": "temperate"}]}]})",
       false, broke + "'value'", 1, 1},
      // Values of a kind the tables do not hold are refused, not stored.
      {R"({"template_semantics": {"template_purpose": null, "domain_context": "d"}})", false,
       broke + "'template_purpose' must be text, not null", 0, 0},
      {R"({"template_semantics": {"template_purpose": "x", "domain_context": 7}})", false,
       broke + "'domain_context' must be text, not number", 0, 0},
      {R"({"template_semantics": {"template_purpose": "x", "language_style": ["terse"]}})", false,
       broke + "'language_style' must be text or null, not array", 0, 0},
      {"{" + described + R"(, "parameters": [{"parameter_name": "plant"}, {"parameter_name": 7}]})", false,
       broke + "'parameter_name' must be text, not number", 1, 1},
      {"{" + described + R"(, "parameters": [{"parameter_name": "plant", "semantic_type": false}]})", false,
       broke + "'semantic_type' must be text, not boolean", 1, 0},
      {"{" + described + R"(, "examples": [{"parameter_name": 7, "example_values": [{"value": "a"}]}]})", false,
       broke + "'parameter_name' must be text, not number", 1, 0},
  };
  for (const Case& c : cases) {
    // Without this, semantics left by the case before could make the analysis skip the atom, and
    // the counts would mix the cases.
    for (const char* table : {"template_semantics", "parameter_semantics", "parameter_examples"}) {
      run(std::string("DELETE FROM ") + table);
    }
    // An example from earlier, which has to outlast each of these replies because none of them
    // brings a set of examples that gets stored.
    ASSERT_TRUE(db::save_parameter_examples("a1", "plant", Json::parse(R"([{"value": "old"}])")));
    model_replies(c.reply);
    capture_.clear();
    EXPECT_EQ(analyze_atom_semantics(atom_map("a1")), c.result) << c.reply;
    EXPECT_EQ(logged_by(kProbe).back(), c.last_line) << c.reply;
    EXPECT_EQ(count("template_semantics"), c.template_rows) << c.reply;
    EXPECT_EQ(count("parameter_semantics"), c.parameter_rows) << c.reply;
    EXPECT_EQ(example_values("plant"), Json::array({"old"})) << c.reply;
    // One reply has a valid example for zone, but the group before it fails on its missing
    // "value", so zone is never reached.
    EXPECT_EQ(example_values("zone"), Json::array()) << c.reply;
  }

  // A failed model call ends with the same line as a reply without JSON, the first case above. The
  // analysis is forced because the last case left a row of template semantics behind.
  model_fails();
  capture_.clear();
  EXPECT_FALSE(analyze_atom_semantics(atom_map("a1"), true));
  EXPECT_EQ(logged_by(kProbe).back(), cases[0].last_line);
}

TEST_F(MeaningProbeTest, RefusedSavesAreReportedButDoNotFailTheAnalysis) {
  store_project(Json::array({atom_map("a1")}), {"a1"});
  model_replies(kFullReply);
  // The triggers make each insert into these two tables fail inside SQLite, while
  // template_semantics still takes its row.
  for (const char* table : {"parameter_semantics", "parameter_examples"}) {
    run(std::string("CREATE TRIGGER refuse_") + table + " BEFORE INSERT ON " + table +
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  capture_.clear();
  // The result depends on the template semantics alone; parameters and examples that could not be
  // saved only lead to warnings.
  EXPECT_TRUE(analyze_atom_semantics(atom_map("a1")));
  EXPECT_TRUE(logged_line("WARNING Failed to save semantics for parameter a1.plant"));
  EXPECT_TRUE(logged_line("WARNING Failed to save semantics for parameter a1.zone"));
  EXPECT_TRUE(logged_line("WARNING Failed to save examples for parameter a1.plant"));
  // The nameless parameter and the empty example group still count in the totals, so these are 0/3
  // and 0/2.
  EXPECT_EQ(logged_by(kProbe).back(),
            "INFO Semantic analysis saved for atom a1: template=✅, parameters=0/3, examples=0/2");

  run("CREATE TRIGGER refuse_template BEFORE INSERT ON template_semantics BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The first half of the test stored a description; it has to go, or this unforced call would
  // find it and skip the atom.
  run("DELETE FROM template_semantics");
  capture_.clear();
  EXPECT_FALSE(analyze_atom_semantics(atom_map("a1")));
  EXPECT_EQ(logged_by(kProbe).back(), "ERROR Failed to save template semantics for atom a1");
  // Once the template semantics are refused the analysis stops, so no parameter is even tried.
  EXPECT_FALSE(logged_line("INFO Saving parameter semantics for a1.plant"));
}

TEST(ExtractParametersFromTemplate, FindsEachNamedFieldOnce) {
  // The field text occurs twice, {} has no name, and %(n)r does not end in s, so only text and
  // audience are left.
  const auto names = extract_parameters_from_template("Summarise {text} for %(audience)s, {text} %(n)r {}");
  // The set makes the comparison independent of order but would also hide a duplicate, which the
  // size check below catches.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"text", "audience"}));
  EXPECT_EQ(names.size(), 2u);
}

// What one run of the command leaves: its exit status and the text of its two output channels.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command through the real argument parser, on the same store and model stub as the tests
// of a single atom.
class MeaningProbeCommandTest : public MeaningProbeTest {
 protected:
  // Builds a new program for each run, so no option value carries over from an earlier one. Text
  // printed to the process's standard output comes before what was written to the stream passed to
  // the parser.
  static Outcome probe(std::vector<std::string> args) {
    auto program = cli::make_program();
    cli::add_command(*program, meaning_probe_command());
    // The two leading words go in before the pointers are taken, because inserting later would
    // move the strings and leave argv pointing at old places.
    args.insert(args.begin(), {"ravik", "meaning-probe"});
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    ravik::testing::OutputCapture stdout_capture;
    const int status = cli::run(*program, static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, stdout_capture.text() + out.str(), err.str()};
  }

  // The failures here are replies that cannot be read.
  std::string summary(int succeeded, int failed) const {
    const std::string rule(80, '=');
    std::string text = "Analyzing template semantics\n" + rule + "\n\n Semantic analysis complete!\n" +
                       "  Successfully analyzed: " + std::to_string(succeeded) + " atoms\n" + rule + "\n";
    // The failure lines appear only when something failed. With one failure the count reads "1
    // atoms" but the reason below it "1 atom", as only the latter adapts to the number.
    if (failed > 0) {
      text += "  Failed to analyze: " + std::to_string(failed) + " atoms\n";
      text += "   " + std::to_string(failed) + (failed == 1 ? " atom" : " atoms") +
              ": the model's reply is not a readable analysis\n";
      // The slash binds tighter than the plus, so the path of the log file is joined first and
      // then added to the text.
      text += "   Details in " + scratch_ / "ravik.log" + "\n";
    }
    return text;
  }
};

TEST_F(MeaningProbeCommandTest, IsRegisteredWithItsArgumentsAndHelp) {
  const Outcome help = probe({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* expected :
       {"Analyze template semantics for atoms with templates.", "PROJECT_ID is the ID of the project to analyze",
        "Use --atom-id to analyze a specific atom only.", "--atom-id", "Analyze semantics for a specific atom only",
        "--force", "Force re-analysis even if semantics already exist"}) {
    EXPECT_NE(help.out.find(expected), std::string::npos) << expected << " missing from:\n" << help.out;
  }
  // A project id that is not a number is a usage error with status 2, unlike the status 1 of a
  // number that names no project.
  const Outcome not_a_number = probe({"seven"});
  EXPECT_EQ(not_a_number.status, 2);
  EXPECT_NE(not_a_number.err.find("PROJECT_ID"), std::string::npos) << not_a_number.err;
  EXPECT_EQ(probe({}).status, 2);
}

TEST_F(MeaningProbeCommandTest, EndsWithAnErrorOnlyForAMissingProjectOrAtom) {
  // Saved without a name or atoms: the missing name is logged as "Unknown" further down, and the
  // missing atoms end the run early.
  const std::int64_t empty = db::save_project({{"repo_path", scratch_ / "empty"}, {"timestamp", 2.0}});
  const std::int64_t plain = db::save_project({{"repo_path", scratch_ / "plain"}, {"timestamp", 3.0},
                                               {"atoms", Json::array({atom_map("p1")})}});
  const std::int64_t garden = store_project(Json::array({atom_map("a1"), atom_map("a2")}), {"a1"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A project with nothing to analyse is a normal end with status 0. An atom asked for by its id
  // is different: if it is absent or has no template, the run fails with status 1, and both causes
  // share one message.
  const std::vector<Case> cases = {
      {{"99"}, 1, "", "Error: Project 99 not found\n"},
      {{std::to_string(empty)}, 0, "No atoms found in the project.\n", ""},
      {{std::to_string(plain)}, 0, "No atoms with templates found for semantic analysis.\n", ""},
      {{std::to_string(garden), "--atom-id", "a2"}, 1, "", "Error: Atom a2 not found or has no template\n"},
      {{std::to_string(garden), "--atom-id", "ghost"}, 1, "", "Error: Atom ghost not found or has no template\n"},
  };
  for (const Case& c : cases) {
    capture_.clear();
    const Outcome outcome = probe(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.args[0];
    EXPECT_EQ(outcome.out, c.out) << c.args[0];
    EXPECT_EQ(outcome.err, c.err) << c.args[0];
  }
  EXPECT_TRUE(prompts().empty());

  capture_.clear();
  probe({"99"});
  // This run logs exactly two lines, so it stops at the missing project without loading anything.
  EXPECT_EQ(logged_by(kProbe), (std::vector<std::string>{"INFO Starting semantic analysis for project 99",
                                                         "ERROR Project 99 not found"}));
  capture_.clear();
  probe({std::to_string(empty)});
  EXPECT_EQ(logged_by(kProbe).back(), "WARNING No atoms found in project " + std::to_string(empty));
  EXPECT_TRUE(logged_line("INFO Loaded project: Unknown"));
  capture_.clear();
  probe({std::to_string(garden), "--atom-id", "a2"});
  EXPECT_EQ(logged_by(kProbe).back(), "DEBUG Skipping atom a2 - no template");
  EXPECT_TRUE(logged_line("INFO Loaded project: garden"));
}

TEST_F(MeaningProbeCommandTest, CountsEveryOutcomeAndReportsThem) {
  // a1 and a2 are already described, a3 has only a template and a4 has none, so the four atoms
  // cover each way an atom can go.
  const std::int64_t project =
      store_project(Json::array({atom_map("a1"), atom_map("a2"), atom_map("a3"), atom_map("a4")}), {"a1", "a2", "a3"});
  store_current_semantics("a1", "stored");
  store_current_semantics("a2", "stored");
  model_replies("no JSON at all");
  capture_.clear();

  const Outcome outcome = probe({std::to_string(project)});

  // An atom that fails does not fail the command: the status stays 0 and the summary tells of the
  // failure.
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Atoms skipped because of stored semantics count as successes, hence 2, and a4 appears in
  // neither number.
  EXPECT_EQ(outcome.out, summary(2, 1));
  // Only a3 reaches the model.
  EXPECT_EQ(prompts().size(), 1u);
  const auto lines = logged_by(kProbe);
  for (const char* line : {"DEBUG Skipping atom a4 - no template", "INFO Found 3 atoms with templates to analyze",
                           "INFO Successfully analyzed semantics for atom a1",
                           "INFO Successfully analyzed semantics for atom a2",
                           "WARNING Failed to analyze semantics for atom a3"}) {
    // Looks for each line anywhere in the log, so their order is not fixed here.
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_EQ(lines.back(), "INFO Semantic analysis complete. Success: 2, Failures: 1");
}

TEST_F(MeaningProbeCommandTest, StaleAndUnexaminedAtomsAreLeftOut) {
  Json stale = atom_map("a1");
  stale["stale"] = true;
  Json unexamined = atom_map("a2");
  unexamined["unexamined"] = true;
  // All three atoms get a template, so the flags are the only thing that sets the first two apart.
  const std::int64_t project = store_project(Json::array({stale, unexamined, atom_map("a3")}), {"a1", "a2", "a3"});
  model_replies(kFullReply);

  // Flagged atoms are not counted as successes or failures, so the summary speaks of a3 alone.
  EXPECT_EQ(probe({std::to_string(project)}).out, summary(1, 0));
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_EQ(rows("SELECT atom_id FROM template_semantics"), Json::parse(R"([{"atom_id": "a3"}])"));
}

TEST_F(MeaningProbeCommandTest, TheOptionsChooseTheAtomsAndForceTheirAnalysis) {
  const std::int64_t project = store_project(Json::array({atom_map("a1"), atom_map("a2")}), {"a1", "a2"});
  store_current_semantics("a1", "stored");
  store_current_semantics("a2", "stored");
  model_replies(kFullReply);
  const std::string id = std::to_string(project);

  // An empty atom id acts like no id at all and chooses both atoms; both are already described, so
  // they succeed without a prompt.
  EXPECT_EQ(probe({id, "--atom-id", ""}).out, summary(2, 0));
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(probe({id, "--atom-id", "a2", "--force"}).out, summary(1, 0));
  EXPECT_EQ(prompts().size(), 1u);
  // Only the chosen atom may carry the new purpose, as a1 still has "stored". Using at(0) throws
  // when no row matches instead of reading past the end.
  EXPECT_EQ(rows("SELECT atom_id FROM template_semantics WHERE template_purpose = 'Plant care'").at(0)["atom_id"],
            "a2");
  EXPECT_EQ(probe({id, "--force"}).out, summary(2, 0));
  // The prompts add up over the runs: one from the forced a2 and two from forcing the whole
  // project.
  EXPECT_EQ(prompts().size(), 3u);
}

}  // namespace
}  // namespace ravik::commands
