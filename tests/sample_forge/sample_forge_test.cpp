// The synthetic example generator: what it asks the model on the strength of the stored atom,
// how it reads parameter values back out of the reply, and the dataset files it writes.

#include "ravik/sample_forge/sample_forge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ravik/base/clock.h"
#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/db/store_gateway.h"
#include "ravik/llm/prompt_template.h"
#include "tests/fixtures/meaning/model_stub.h"

namespace ravik {
namespace {

// Passed to logged_by, so the log assertions compare the lines of this one logger.
constexpr const char* kForge = "ravik.sample_forge";

// These five values are spelled out again in request_for, so a change here has to be made there
// too. The id inside stays "a1" even when store_atom saves it with an atom of another id.
AtomMetadata garden_metadata() {
  return AtomMetadata("a1", "generation", "text", "markdown", "gardening", "friendly");
}

// Each test seeds the store with store_atom and, where it matters, store_semantics, sets the
// model's reply, calls forge_ and then compares the result, the recorded prompts and the log. The
// seeding may log as well, so capture_.clear() comes just before the call being checked.
class SampleForgeTest : public meaning_testing::ModelStubTest {
 protected:
  // A template of nullopt saves the atom with no template at all, while "" saves one whose text is
  // empty; the generator reports the two differently. The ASSERT_TRUE leaves only this helper when
  // it fails, and the calling test runs on.
  static void store_atom(const std::string& id, std::optional<std::string> template_text,
                         std::optional<AtomMetadata> metadata = garden_metadata()) {
    std::optional<AtomTemplate> stored_template;
    if (template_text) stored_template = AtomTemplate(*template_text);
    ASSERT_TRUE(db::save_atom(Atom(id, "ollama", "app.py", 3, "ast", nullptr, metadata, stored_template)));
  }

  // Template semantics, two described parameters (one with examples) and one nameless record.
  static void store_semantics() {
    // The three fields left out here have to come back as null in stored_semantic_info.
    ASSERT_TRUE(db::save_template_semantics("a1", "Care guides", "gardening", "markdown"));
    ASSERT_TRUE(db::save_parameter_semantics("a1", "plant", "plant_name", "A plant", "houseplants", nullptr, "pick",
                                             R"({"max_length": 40})"));
    ASSERT_TRUE(db::save_parameter_semantics("a1", "zone", "climate_zone", "A zone"));
    // An empty parameter name is dropped on loading, which is why the load later reports params=2
    // although three rows are saved.
    ASSERT_TRUE(db::save_parameter_semantics("a1", "", "nameless", "never handed on"));
    // Saved with the weaker example first and without a type for it. Loading is expected to put
    // "fern" (0.9) before "cactus" (0.5) and to give the untyped one the type "generated".
    ASSERT_TRUE(db::save_parameter_examples(
        "a1", "plant", Json::parse(R"([{"value": "cactus", "confidence": 0.5},
                                       {"value": "fern", "type": "common_case", "confidence": 0.9}])")));
  }

  // What _load_semantic_information has to return after store_semantics. Unset fields are present
  // as null, the constraints stay JSON text instead of becoming an object, and "zone", which has
  // no examples, gets no key under parameter_examples.
  static Json stored_semantic_info() {
    return Json::parse(R"({
      "template_semantics": {"template_purpose": "Care guides", "domain_context": "gardening",
                             "output_structure": "markdown", "output_description": null,
                             "complexity_level": null, "language_style": null},
      "parameter_semantics": {
        "plant": {"semantic_type": "plant_name", "semantic_description": "A plant", "value_domain": "houseplants",
                  "value_pattern": null, "generation_strategy": "pick", "constraints": "{\"max_length\": 40}"},
        "zone": {"semantic_type": "climate_zone", "semantic_description": "A zone", "value_domain": null,
                 "value_pattern": null, "generation_strategy": null, "constraints": null}},
      "parameter_examples": {
        "plant": [{"value": "fern", "type": "common_case", "confidence": 0.9},
                  {"value": "cactus", "type": "generated", "confidence": 0.5}]}})");
  }

  // Rebuilds the complete prompt that the stub should have recorded. Tests compare it as a whole,
  // so the order of the sections, the labels and the rendering of the semantic information all
  // count.
  static std::string request_for(const std::string& template_text, const Json& semantic_info, int count) {
    return "[task_type]generation[input_format]text[output_format]markdown[domain]gardening[style]friendly"
           "[examples_count]" + std::to_string(count) + "[template_text]" + template_text + "[semantic_info]" +
           llm::parameter_text(semantic_info);
  }

  // The result for an atom with nothing stored about its meaning: three sections, each empty. It
  // differs from the bare empty object that a store failure gives, and only that one leads to the
  // warning about basic metadata.
  static Json empty_semantic_info() {
    return {{"template_semantics", Json::object()},
            {"parameter_semantics", Json::object()},
            {"parameter_examples", Json::object()}};
  }

  SampleForge forge_;
};

// A brace field is taken as everything up to the first closing brace, so "{name:>10}" keeps its
// format part and "{{literal}}" yields "{literal". Percent fields count with the endings s and d
// but not r, empty braces and a bare %s give nothing, and a repeated name is listed once.
TEST(TemplateParameterNames, AreTheDistinctBraceAndNamedPercentFields) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Summarise {text} for %(audience)s and {text}", {"text", "audience"}},
      {"{name:>10} and {0} and {user.name}", {"name:>10", "0", "user.name"}},
      {"{{literal}} braces", {"{literal"}},
      {"%(count)d items, %(count)s again", {"count"}},
      {"%(count)r only, {} and %s", {}},
      {"", {}},
  };
  for (const auto& [template_text, names] : cases) {
    EXPECT_EQ(template_parameter_names(template_text), names) << template_text;
  }
}

// Text may carry surrounding white space and a sign: " -3\n" gives -3 and "+7" gives 7. No lower
// limit applies, so negative counts pass.
TEST(ExamplesCountSetting, ReadsIntegersAndIntegerText) {
  EXPECT_EQ(examples_count_setting(10), 10);
  EXPECT_EQ(examples_count_setting("25"), 25);
  EXPECT_EQ(examples_count_setting(" -3\n"), -3);
  EXPECT_EQ(examples_count_setting("+7"), 7);
  // Fractions, empty text, null and a number too large for 64 bits are refused rather than
  // rounded, defaulted or cut down.
  for (const Json& bad : {Json("abc"), Json("2.5"), Json(""), Json("99999999999999999999"), Json(nullptr)}) {
    EXPECT_THROW(examples_count_setting(bad), InvalidValueError) << bad;
  }
  // The loop above already proves that "abc" throws, so this block checks only the wording and
  // needs no failure line for a normal return.
  try {
    examples_count_setting("abc");
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "invalid literal for int() with base 10: 'abc'");
  }
}

// The guesses run in a fixed order: quoted text, phrase patterns, a run of capitalised words, and
// last a numbered placeholder. With no parameter or more than one, no guess is made, even if the
// text holds a quoted value.
TEST_F(SampleForgeTest, ParameterValuesAreGuessedOnlyForASingleParameter) {
  struct Case {
    std::vector<std::string> params;
    std::string filled;
    Json values;
    std::string logged;
  };
  const std::string fallback_for = "WARNING Could not extract parameter values from template: ";
  // Double quotes win over single ones, so "dogs" is taken although 'cats' stands earlier. In
  // "It's a 'test'" the apostrophe opens the quoted part, which gives "s a ". For two parameters
  // the placeholders count from 1, and the warning quotes at most the first 100 characters of the
  // text, as the case of 120 letters shows.
  const std::vector<Case> cases = {
      {{"topic"}, "Write about 'cats' and \"dogs\"", {{"topic", "dogs"}}, "DEBUG Extracted topic from quotes: dogs"},
      {{"topic"}, "It's a 'test'", {{"topic", "s a "}}, "DEBUG Extracted topic from quotes: s a "},
      {{"topic"}, "Tell me a story about The Great Wall.", {{"topic", "Great Wall"}},
       "DEBUG Extracted topic from pattern: Great Wall"},
      {{"dish"}, "Bake a lemon tart", {{"dish", "tart"}}, "DEBUG Extracted dish from pattern: tart"},
      {{"name"}, "My dog is called Rex!", {{"name", "Rex"}}, "DEBUG Extracted name from pattern: Rex"},
      {{"city"}, "Describe Paris.", {{"city", "Describe Paris"}}, "DEBUG Extracted city from capitalized: Describe Paris"},
      {{"city"}, "Create. Then Paris", {{"city", "Then Paris"}}, "DEBUG Extracted city from capitalized: Then Paris"},
      {{"topic"}, "lowercase only text", {{"topic", "extracted_value_1"}}, fallback_for + "lowercase only text"},
      {{"a", "b"}, "Write about 'cats'", {{"a", "extracted_value_1"}, {"b", "extracted_value_2"}},
       fallback_for + "Write about 'cats'"},
      {{}, "Write about 'cats'", Json::object(), fallback_for + "Write about 'cats'"},
      {{"topic"}, std::string(120, 'z'), {{"topic", "extracted_value_1"}}, fallback_for + std::string(100, 'z')},
  };
  for (const Case& c : cases) {
    capture_.clear();
    EXPECT_EQ(forge_._extract_parameter_values_from_template(c.filled, c.params), c.values) << c.filled;
    // Comparing the whole list demands exactly one line per call, so a guess that was tried and
    // dropped must not log anything.
    EXPECT_EQ(logged_by(kForge), std::vector<std::string>{c.logged}) << c.filled;
  }
}

// A value of 99 characters is accepted and one of 100 is not. A rejected value does not end the
// search: the text after "about" is too long in the second call, so the capitalised run "Ask Bob"
// is used.
TEST_F(SampleForgeTest, AnOverlongValueGivesWayToTheNextHeuristic) {
  const std::string tail_99(99, 'x');
  const std::string tail_100(100, 'x');
  EXPECT_EQ(forge_._extract_parameter_values_from_template("Stories about " + tail_99, {"topic"}),
            Json({{"topic", tail_99}}));
  EXPECT_EQ(forge_._extract_parameter_values_from_template("Ask Bob, about " + tail_100, {"who"}),
            Json({{"who", "Ask Bob"}}));
  // No later guess fits here, since the single capitalised word "Stories" is not taken, and the
  // placeholder remains.
  EXPECT_EQ(forge_._extract_parameter_values_from_template("Stories about " + tail_100, {"topic"}),
            Json({{"topic", "extracted_value_1"}}));
}

TEST_F(SampleForgeTest, SemanticInformationIsCopiedFromTheStore) {
  store_atom("a1", "Care for {plant} in {zone}");
  store_semantics();
  capture_.clear();
  EXPECT_EQ(forge_._load_semantic_information("a1"), stored_semantic_info());
  EXPECT_EQ(logged_by(kForge).back(), "INFO Loaded semantic information for atom a1: template=✅, params=2, examples=1");

  capture_.clear();
  // An atom the store knows nothing about is no error: the three sections come back empty and the
  // summary line is still logged.
  EXPECT_EQ(forge_._load_semantic_information("other"), empty_semantic_info());
  EXPECT_EQ(logged_by(kForge).back(), "INFO Loaded semantic information for atom other: template=❌, params=0, examples=0");

  // With one of the tables gone the whole result is given up. The template and parameter rows are
  // still there, yet the answer is an empty object, not a partial one.
  run("DROP TABLE parameter_examples");
  capture_.clear();
  EXPECT_EQ(forge_._load_semantic_information("a1"), Json::object());
  const auto lines = logged_by(kForge);
  // A single line also shows that the "Loaded semantic information" summary is not logged after a
  // failure.
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the rest is the text of the underlying error.
  EXPECT_EQ(lines[0].rfind("ERROR Failed to load semantic information for atom a1: ", 0), 0u) << lines[0];
}

// Follows one request from the stored atom to the finished examples. The reply comes inside a code
// fence, and each "input" is searched for the value of the template's one parameter: "monstera"
// through its quotes, "Boston Fern" through the phrase pattern.
TEST_F(SampleForgeTest, GeneratesExamplesFromTheStoredDescription) {
  store_atom("a1", "Write a care guide for {plant}");
  store_semantics();
  model_replies(R"(```json
[{"input": "Write a care guide for \"monstera\"", "output": "Water weekly."},
 {"input": "Write a care guide for the Boston Fern", "output": {"steps": ["mist"]}},
 {"input": "no output here"}]
```)");
  capture_.clear();

  const std::vector<Json> examples = forge_.generate_dataset_for_atom("a1", 3);

  // Three items were asked for and three came, but the one without "output" is left out. An output
  // that is an object is kept as an object, not turned into text.
  EXPECT_EQ(Json(examples), Json::parse(R"([{"plant": "monstera", "output": "Water weekly."},
                                            {"plant": "Boston Fern", "output": {"steps": ["mist"]}}])"));
  EXPECT_EQ(prompts(), std::vector<std::string>{request_for("Write a care guide for {plant}", stored_semantic_info(), 3)});
  const auto lines = logged_by(kForge);
  EXPECT_EQ(lines.front(), "INFO Generating synthetic dataset for atom a1");
  for (const char* line : {"INFO Calling LLM for atom a1", "INFO Received response from LLM for atom a1",
                           "INFO Successfully generated synthetic dataset for atom a1 with 2 examples"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

// Without a count the prompt asks for 10. An explicit 0 or -2 is sent on unchanged, so zero is not
// mistaken for "not given".
TEST_F(SampleForgeTest, CountDefaultsToTheSettingAndIsSentAsGiven) {
  store_atom("a1", "Summarise {text} for %(audience)s");
  model_replies(R"([{"input": "x", "output": "y"}])");
  forge_.generate_dataset_for_atom("a1");
  forge_.generate_dataset_for_atom("a1", 0);
  forge_.generate_dataset_for_atom("a1", -2);
  EXPECT_EQ(prompts(), (std::vector<std::string>{request_for("Summarise {text} for %(audience)s", empty_semantic_info(), 10),
                                                 request_for("Summarise {text} for %(audience)s", empty_semantic_info(), 0),
                                                 request_for("Summarise {text} for %(audience)s", empty_semantic_info(), -2)}));
  // Nothing is stored about this atom's meaning, but the three empty sections still make a
  // non-empty object, so the warning stays away.
  EXPECT_FALSE(logged_line("WARNING No semantic information found for atom a1, using basic metadata only"));
}

// These four conditions are checked before the model is called and throw, unlike missing metadata,
// which ends in an empty result. Both entry points must give the same message.
TEST_F(SampleForgeTest, AnAtomItCannotUseIsRefusedBeforeAnyModelCall) {
  store_atom("bare", std::nullopt);
  store_atom("blank", "");
  // Neither "%(count)r" nor "{}" counts as a parameter, so this template has text but nothing to
  // fill in.
  store_atom("plain", "No placeholders %(count)r {}");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ghost", "Atom ghost not found in database"},
      {"bare", "Atom bare has no template - cannot generate synthetic data"},
      {"blank", "Atom blank has empty template - cannot generate synthetic data"},
      {"plain", "No parameters found in template for atom plain"},
  };
  for (const auto& [atom_id, message] : cases) {
    try {
      forge_.generate_dataset_for_atom(atom_id, 2);
      ADD_FAILURE() << atom_id << " was accepted";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(error.what(), message);
    }
    // generate_and_save lets the exception through unchanged and must not have created its folder
    // by then, which the last line checks.
    try {
      forge_.generate_and_save(atom_id, 2, scratch_ / "out");
      ADD_FAILURE() << atom_id << " was accepted";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  EXPECT_TRUE(prompts().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "out"));
}

// Missing metadata is caught inside the generation step: generate_dataset_for_atom logs it and
// returns an empty list. generate_and_save has nothing to write in that case and throws an error
// of its own, without the detailed reason.
TEST_F(SampleForgeTest, IncompleteTaskMetadataEndsTheGenerationQuietly) {
  // An empty string and null both count as missing. When several fields are unset, only one is
  // named: nothing_set reports task_type.
  AtomMetadata no_style = garden_metadata();
  no_style.style = "";
  AtomMetadata no_domain = garden_metadata();
  no_domain.domain = nullptr;
  AtomMetadata nothing_set("a1");
  const std::vector<std::pair<std::optional<AtomMetadata>, std::string>> cases = {
      {std::nullopt, "Atom a1 has no metadata - cannot generate synthetic data"},
      {no_style, "Atom a1 metadata missing style"},
      {no_domain, "Atom a1 metadata missing domain"},
      {nothing_set, "Atom a1 metadata missing task_type"},
  };
  for (const auto& [metadata, message] : cases) {
    // All cases reuse the id "a1", so the rows of the previous case are removed first; otherwise
    // its metadata could still be there for the case that stores none.
    for (const char* table : {"atoms", "atom_metadata", "atom_templates"}) run(std::string("DELETE FROM ") + table);
    store_atom("a1", "Care for {plant}", metadata);
    capture_.clear();
    EXPECT_TRUE(forge_.generate_dataset_for_atom("a1", 2).empty()) << message;
    const auto lines = logged_by(kForge);
    // Guards the index below, which reads the last line but one.
    ASSERT_GE(lines.size(), 2u);
    // The "Calling LLM" line is logged before the metadata is checked, so it does not prove that a
    // request went out; the empty prompts() at the end shows that none did.
    EXPECT_EQ(lines[lines.size() - 2], "INFO Calling LLM for atom a1");
    EXPECT_EQ(lines.back(), "ERROR Generation failed for atom a1: " + message);
    try {
      forge_.generate_and_save("a1", 2, scratch_ / "out");
      ADD_FAILURE() << "saved";
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), "Failed to generate synthetic data for atom a1");
    }
  }
  EXPECT_TRUE(prompts().empty());
}

// A reply that cannot be used is logged as an error and treated as zero examples. The closing
// "Successfully generated" line still appears, with 0 as its count.
TEST_F(SampleForgeTest, AnUnusableReplyGivesNoExamples) {
  store_atom("a1", "Care for {plant}");
  // In the second reply the first example is fine, but one input that is not text discards the
  // entire reply, the good example included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"I cannot help with that.",
       "ERROR Failed to parse JSON response: Could not parse JSON from LLM response after trying all strategies"},
      {R"([{"input": "fine", "output": 1}, {"input": {"plant": "fern"}, "output": 2}])",
       "ERROR Failed to parse JSON response: an example's input is not text"},
  };
  for (const auto& [reply, logged] : cases) {
    model_replies(reply);
    capture_.clear();
    EXPECT_TRUE(forge_.generate_dataset_for_atom("a1", 2).empty()) << reply;
    EXPECT_TRUE(logged_line(logged)) << reply;
    EXPECT_EQ(logged_by(kForge).back(), "INFO Successfully generated synthetic dataset for atom a1 with 0 examples");
  }

  // A failed model call ends in the same logged parse error as a reply without any JSON.
  model_fails();
  capture_.clear();
  EXPECT_TRUE(forge_.generate_dataset_for_atom("a1", 2).empty());
  EXPECT_TRUE(logged_line(cases[0].second));
}

// Dropping a table makes the load return an empty object. Generation carries on regardless: it
// logs a warning, and the prompt carries that empty object where the three sections would be.
TEST_F(SampleForgeTest, AStoreFailureLeavesTheModelWithoutTheDescription) {
  store_atom("a1", "Care for {output}");
  run("DROP TABLE template_semantics");
  model_replies(R"([{"input": "Care for 'ivy'", "output": "Shade."}])");
  capture_.clear();
  // A parameter named "output" gives way to the reply's output.
  EXPECT_EQ(Json(forge_.generate_dataset_for_atom("a1", 1)), Json::parse(R"([{"output": "Shade."}])"));
  EXPECT_TRUE(logged_line("WARNING No semantic information found for atom a1, using basic metadata only"));
  EXPECT_EQ(prompts(), std::vector<std::string>{request_for("Care for {output}", Json::object(), 1)});
}

// Runs a block in another working directory.
class InDirectory {
 public:
  // previous_ is set in the initialiser list, before the body changes the directory. The working
  // directory belongs to the whole process, so nothing else may rely on it while an instance
  // lives.
  explicit InDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  // The overload with an error code is used because an exception leaving a destructor would end
  // the process.
  ~InDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  // A copy would switch the directory back a second time when it is destroyed.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// The seconds of a path that must be `prefix`, the seconds and ".json".
std::int64_t saved_at(const std::string& path, const std::string& prefix) {
  EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
  EXPECT_TRUE(text::ends_with(path, ".json")) << path;
  // The 5 is the length of ".json". For "synthetic_data_abc_1700000000.json" that leaves 34 - 19 -
  // 5 = 10 characters, the digits of the time.
  return std::stoll(path.substr(prefix.size(), path.size() - prefix.size() - 5));
}

TEST_F(SampleForgeTest, DatasetFileHoldsTheExamplesWithTheirOrigin) {
  // Only the first eight characters, "1a2b3c4d", go into the file name; the metadata in the file
  // holds the full id.
  const std::string atom_id = "1a2b3c4d-0000-4000-8000-000000000000";
  // The first example has a letter outside ASCII, which must be written unescaped, and an empty
  // list. The second has a parameter called "metadata", whose value is replaced by the origin
  // while the key keeps its place before "output".
  const std::vector<Json> dataset = {
      Json::parse(R"({"plant": "Edelweiß", "output": {"water": 1.5, "tips": []}})"),
      Json::parse(R"({"metadata": "a template parameter", "output": "x"})"),
  };
  // Kept for comparison: saving adds the metadata to what is written, not to the caller's
  // examples.
  const std::vector<Json> given = dataset;
  // No folder is passed below, so the file goes to the working directory, which has to be the
  // scratch folder.
  InDirectory here(scratch_.path());
  const double before = clock::now();
  const std::string path = forge_.save_dataset_to_json(dataset, atom_id);

  const std::int64_t seconds = saved_at(path, "./synthetic_data_1a2b3c4d_");
  // The file name carries whole seconds, so the earlier time is cut to whole seconds too.
  // Otherwise a save at 100.9 after a start at 100.2 would compare 100 with 100.2 and fail.
  EXPECT_GE(seconds, static_cast<std::int64_t>(before));
  EXPECT_EQ(dataset, given);
  // generated_at must be the same number as in the file name, so it is taken from there.
  const std::string stamp = R"({
        "source": "synthetic",
        "atom_id": "1a2b3c4d-0000-4000-8000-000000000000",
        "generated_at": )" + std::to_string(seconds) + "\n      }";
  // substr(2) drops the leading "./". Comparing the full text fixes the indentation of two spaces,
  // the order of the keys and the missing line break at the end.
  EXPECT_EQ(text::read_text_file(scratch_ / path.substr(2)),
            R"({
  "examples": [
    {
      "plant": "Edelweiß",
      "output": {
        "water": 1.5,
        "tips": []
      },
      "metadata": )" + stamp + R"(
    },
    {
      "metadata": )" + stamp + R"(,
      "output": "x"
    }
  ]
})");
  EXPECT_TRUE(logged_line("INFO Saved 2 examples to " + path));
}

TEST_F(SampleForgeTest, DatasetFolderIsCreatedOrTheWorkingDirectory) {
  const std::vector<Json> dataset = {Json{{"topic", "x"}, {"output", "y"}}};
  // Neither "a" nor "a/b" exists yet, and the trailing slash must not be doubled in the returned
  // path. The id "abc" is shorter than eight characters and is used whole.
  const std::string nested = forge_.save_dataset_to_json(dataset, "abc", scratch_ / "a/b/");
  saved_at(nested, scratch_ / "a/b/synthetic_data_abc_");
  EXPECT_TRUE(std::filesystem::is_regular_file(nested));

  {
    InDirectory here(scratch_.path());
    // An empty folder name also means the working directory, but the path then comes back without
    // the "./" that the default gives.
    const std::string bare = forge_.save_dataset_to_json(dataset, "abc", "");
    saved_at(bare, "synthetic_data_abc_");
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch_ / bare));
  }

  // A plain file stands where the folder should be, so creating the folder fails.
  scratch_.write("taken", "a file");
  EXPECT_THROW(forge_.save_dataset_to_json(dataset, "abc", scratch_ / "taken"), OsError);
  try {
    // The empty dataset is refused before any folder is made, as the check after the block
    // confirms.
    forge_.save_dataset_to_json({}, "abc", scratch_ / "never");
    ADD_FAILURE() << "an empty dataset was saved";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot save empty dataset");
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "never"));
}

// Joins both halves: the value guessed from the model's input and the atom's id must both be found
// in the file that the returned path names.
TEST_F(SampleForgeTest, GenerateAndSaveWritesWhatWasGenerated) {
  store_atom("a1", "Care for {plant}");
  model_replies(R"([{"input": "Care for 'ivy'", "output": "Shade."}])");
  const std::string path = forge_.generate_and_save("a1", 1, scratch_ / "out");
  const Json written = loads(text::read_text_file(path));
  ASSERT_EQ(written["examples"].size(), 1u);
  EXPECT_EQ(written["examples"][0]["plant"], "ivy");
  EXPECT_EQ(written["examples"][0]["metadata"]["atom_id"], "a1");
}

}  // namespace
}  // namespace ravik
