// Task metadata of atoms through a language model: the task parameters sent, the reply accepted,
// and what is stored.

#include "ravik/trait_miner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ravik/base/text.h"
#include "ravik/db/store_gateway.h"
#include "tests/trait_miner_fixture.h"

namespace ravik {
namespace {

constexpr const char* kMinerLogger = "ravik.trait_miner";

using ravik::testing::metadata_reply;

// Adds a small repository to the store and fake model of the base fixture. Unless a test sets
// another reply, the model answers with the five keys in a fenced block, so mining app.py succeeds
// by default.
class TraitMinerTest : public ravik::testing::MinerTest {
 protected:
  TraitMinerTest() : repo(scratch_ / "repo") { scratch_.write("repo/app.py", "print('hi')\n"); }

  // Provider and line are fixed and come back in the expected prompts as "provider=ollama" and
  // "line=12". The model is Json rather than a string so that a test can pass null.
  static Atom atom(const std::string& id, const Json& file_path = "app.py", const Json& model = nullptr) {
    return Atom(id, "ollama", file_path, 12, "LocalRuntimeFinder", model);
  }

  // The store refuses metadata for an atom it does not know, so tests that expect a save call this
  // first.
  void store_atoms(const std::vector<std::string>& ids) const {
    Json atoms = Json::array();
    for (const std::string& id : ids) atoms.push_back(atom(id).to_dict());
    db::save_project({{"repo_path", repo}, {"timestamp", 1.0}, {"atoms", atoms}});
  }

  // The miner's records from the model's reply on, as "LEVEL message".
  std::vector<std::string> miner_log_after_reply() const {
    std::vector<std::string> lines;
    bool replied = false;
    for (const log::Record& record : capture_.records()) {
      if (record.logger != kMinerLogger) continue;
      // The flag is raised after this line, so the "Received response" record itself is left out
      // and the list starts with the one after it.
      if (replied) lines.push_back(std::string(db::store_testing::level_name(record.level)) + " " + record.message);
      replied = replied || text::starts_with(record.message, "Received response from LLM");
    }
    return lines;
  }

  // Built from the scratch folder of a base class, which is constructed before this member.
  const std::string repo;
};

// The two parameter sets are listed one after the other and not merged, so "text" appears twice.
// An object shows its description ("newest"), a plain value shows itself (3), and an object
// without a description gives "No description".
TEST_F(TraitMinerTest, SendsTheStoredPathTheWholeFileTheTemplateAndEveryParameterSet) {
  Atom mined = atom("a1");
  mined.template_ = AtomTemplate("Summarise {text} for {reader}");
  mined.template_params = {
      TemplateParameters(Json{{"text", {{"description", "newest"}}}, {"reader", "plain value"}}),
      TemplateParameters(Json{{"text", {{"description", "older"}}}, {"n", 3}, {"m", Json::object()}}),
  };
  const std::optional<Json> found = TraitMiner(repo).mine_traits_for_atom(mined);

  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, metadata_reply());
  EXPECT_EQ(prompts_sent(),
            std::vector<std::string>{"file=app.py|line=12|provider=ollama|model=unknown|"
                                     "template=Summarise {text} for {reader}|"
                                     "parameters=text: newest, reader: plain value, text: older, n: 3, m: No description|"
                                     "snippet=# LLM call detected at line 12\nprint('hi')\n"});
  // The absolute path serves for reading; the prompt above still carries the stored "app.py".
  EXPECT_TRUE(logged_line("INFO Converted relative path 'app.py' to absolute path '" + repo + "/app.py'"));
  EXPECT_TRUE(logged_line("INFO Successfully extracted metadata for atom a1: summarization"));
}

// A null model and an empty one are both shown as "unknown", and a missing template or parameter
// set leaves its place in the prompt empty. None of these keeps the request from being sent.
TEST_F(TraitMinerTest, AnAtomWithoutTemplateOrModelIsStillAsked) {
  struct Case {
    Json model;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{nullptr, "unknown"}, {"", "unknown"}, {"llama3:8b", "llama3:8b"}}) {
    SCOPED_TRACE(python_str(c.model));
    ASSERT_TRUE(TraitMiner(repo).mine_traits_for_atom(atom("a1", "app.py", c.model)));
    // Requests pile up over the loop, so the last one belongs to this case.
    EXPECT_EQ(prompts_sent().back(), "file=app.py|line=12|provider=ollama|model=" + c.shown +
                                         "|template=|parameters=|snippet=# LLM call detected at line 12\nprint('hi')\n");
  }
}

TEST_F(TraitMinerTest, ReadsRelativePathsBelowTheRepositoryOnly) {
  scratch_.write("elsewhere/secret.py", "password = 'x'\n");
  // The link lies inside the repository and its target outside, so a check of the path's text
  // alone would let it through.
  ASSERT_EQ(::symlink((scratch_ / "elsewhere/secret.py").c_str(), (repo + "/linked.py").c_str()), 0);
  struct Case {
    std::string name;
    std::optional<std::string> repo_path;
    std::string file_path;
    bool asked;
    std::string read_path;  // as the conversion or the warning names it
  };
  // A repository path that does not exist does no harm to an absolute file path, which is read as
  // it stands. Without a repository path, or with an empty one, "app.py" stays relative and is not
  // found.
  const std::vector<Case> cases = {
      {"relative, below the repository", repo, "app.py", true, repo + "/app.py"},
      {"absolute, whatever the repository", "/no/such/repo", repo + "/app.py", true, ""},
      {"relative without a repository: from the working folder", std::nullopt, "app.py", false, "app.py"},
      {"relative with an empty repository path", "", "app.py", false, "app.py"},
      {"a link out of the repository", repo, "linked.py", false, repo + "/linked.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // The server keeps the requests of earlier cases, so the count is compared with the one
    // before: one more when the file was read, none when it was not.
    const std::size_t requests_before = prompts_sent().size();
    const std::optional<Json> found = TraitMiner(c.repo_path).mine_traits_for_atom(atom("a1", c.file_path));
    EXPECT_EQ(found.has_value(), c.asked);
    EXPECT_EQ(prompts_sent().size(), requests_before + (c.asked ? 1 : 0));
    // Conversion depends on the two paths alone, not on whether the file can be read: the link is
    // converted first and refused afterwards.
    const bool converted = c.repo_path && !c.repo_path->empty() && c.file_path[0] != '/';
    EXPECT_EQ(logged_line("INFO Converted relative path '" + c.file_path + "' to absolute path '" + c.read_path + "'"),
              converted);
    if (!c.asked) {
      EXPECT_TRUE(logged_line("WARNING Could not extract code snippet for atom a1 from path " + c.read_path));
    }
    // The link alone is reported as outside the repository; the files not found get just the
    // warning above.
    EXPECT_EQ(logged_line("ERROR File is outside the repository: " + c.read_path), c.file_path == "linked.py");
  }
}

// The first fenced block is taken, whatever the case of its language tag or without one. With no
// fence, the text from the first brace to the last is parsed, and with no braces the whole text
// without its outer blanks. What parses must then hold the five keys, where null counts as a
// value.
TEST_F(TraitMinerTest, AcceptsOneJsonObjectWithTheFiveKeysFromTheReply) {
  const std::string five = dumps(metadata_reply());
  struct Case {
    std::string name;
    std::string reply;
    std::optional<Json> expected;
    std::vector<std::string> log;  // the miner's lines after the reply; an error line is matched by its start
  };
  // Some cases turn on a detail. Prose with "{that}" after a good object stretches the parsed text
  // to the last brace and spoils it. The array contains "task_type" as an element, which does not
  // count as a key. With "domain" and "style" both missing, "domain" is named. A line break in the
  // raw reply is logged as a backslash and an n. The 20,000 nested brackets exceed the limit of
  // 1000 and end as a parse error like the others.
  const std::vector<Case> cases = {
      {"fenced block with prose around it", "Here you are:\n```json\n" + five + "\n```\nAnything else?", metadata_reply(),
       {"INFO Successfully extracted metadata for atom a1: summarization"}},
      {"the first of two fenced blocks",
       "```json\n" + five + "\n```\n```json\n" + dumps(metadata_reply({{"task_type", "second"}})) + "\n```",
       metadata_reply(), {"INFO Successfully extracted metadata for atom a1: summarization"}},
      {"nested objects in the fence", "```json\n" + dumps(metadata_reply({{"input_format", {{"a", {{"b", 1}}}}}})) + "\n```",
       metadata_reply({{"input_format", {{"a", {{"b", 1}}}}}}),
       {"INFO Successfully extracted metadata for atom a1: summarization"}},
      {"a fence spelled in capitals", "```JSON\n" + five + "\n```", metadata_reply(),
       {"INFO Successfully extracted metadata for atom a1: summarization"}},
      {"a fence without language", "```\n" + five + "\n```", metadata_reply(),
       {"INFO Successfully extracted metadata for atom a1: summarization"}},
      {"a plain object with blanks around it", "\n  " + five + "  \n", metadata_reply(),
       {"INFO Successfully extracted metadata for atom a1: summarization"}},
      {"a null value counts as present", dumps(metadata_reply({{"task_type", nullptr}})),
       metadata_reply({{"task_type", nullptr}}), {"INFO Successfully extracted metadata for atom a1: None"}},
      {"an object then prose holding a brace", five + " and {that} is all", std::nullopt,
       {"ERROR Failed to parse JSON response for atom a1: ", "DEBUG Raw response: " + five + " and {that} is all",
        "DEBUG Attempted to parse: " + five + " and {that}"}},
      {"prose without braces", "  I cannot tell.\n", std::nullopt,
       {"ERROR Failed to parse JSON response for atom a1: ", "DEBUG Raw response:   I cannot tell.\\n",
        "DEBUG Attempted to parse: I cannot tell."}},
      {"a gateway failure text", "An error occurred: connection refused", std::nullopt,
       {"ERROR Failed to parse JSON response for atom a1: ", "DEBUG Raw response: An error occurred: connection refused",
        "DEBUG Attempted to parse: An error occurred: connection refused"}},
      {"keys missing: the first is named",
       R"({"task_type": "t", "input_format": "i", "output_format": "o"})", std::nullopt,
       {"WARNING Missing required field 'domain' in metadata for atom a1"}},
      {"no object at all", R"(["task_type", "input_format"])", std::nullopt,
       {"WARNING Missing required field 'task_type' in metadata for atom a1"}},
      {"a value nested deeper than JSON text may be",
       R"({"task_type": )" + std::string(20'000, '[') + std::string(20'000, ']') + R"(, "input_format": "i"})",
       std::nullopt,
       {"ERROR Failed to parse JSON response for atom a1: JSON text nests deeper than 1000 levels",
        "DEBUG Raw response: ", "DEBUG Attempted to parse: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the records of the case before, which would otherwise be counted with this one's.
    capture_.clear();
    server.reply_openai(c.reply);
    const std::optional<Json> found = TraitMiner(repo).mine_traits_for_atom(atom("a1"));
    // Must stop the test on a mismatch: below, c.expected is dereferenced whenever a result was
    // found.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      // Comparing the text makes the order of the keys count as well.
      EXPECT_EQ(dumps(*found), dumps(*c.expected));
    }
    const std::vector<std::string> log = miner_log_after_reply();
    // The sizes have to agree before the loop, which uses one index for both lists. On failure the
    // actual lines are printed.
    ASSERT_EQ(log.size(), c.log.size()) << ::testing::PrintToString(log);
    // A prefix is enough, so the parser's own wording and the very long nested reply need not be
    // repeated in the table.
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_TRUE(text::starts_with(log[i], c.log[i])) << log[i];
  }
}

TEST_F(TraitMinerTest, StoresTheFiveValuesThenRecordsThemOnTheAtom) {
  store_atoms({"a1"});
  // "domain" is a list, "style" a number, and "extra" is not one of the five keys. The first two
  // must be turned into text, and the third must not prevent the save.
  server.reply_openai(dumps(metadata_reply({{"domain", Json::array({"botany", "care"})}, {"style", 3}, {"extra", true}})));
  Atom mined = atom("a1");

  EXPECT_TRUE(TraitMiner(repo).extract_and_save_metadata(mined));

  // Values of another kind than text are kept as their JSON text.
  const AtomMetadata expected("a1", "summarization", "plain text", "markdown", R"(["botany", "care"])", "3", 100, 0.0);
  ASSERT_TRUE(mined.atom_metadata);
  EXPECT_EQ(*mined.atom_metadata, expected);
  // Read back from the store, since the atom in memory could be right without anything having been
  // saved.
  const std::optional<AtomMetadata> stored = db::get_atom_metadata("a1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->task_type, "summarization");
  EXPECT_EQ(stored->domain, R"(["botany", "care"])");
  EXPECT_EQ(stored->style, "3");
  // The reply has no sample count; 100 is filled in without it.
  EXPECT_EQ(stored->target_samples, 100);
  EXPECT_TRUE(logged_line("INFO Successfully saved metadata for atom a1"));
}

// Covers a failure at either step: first the model answers well but the store refuses the atom,
// then the store knows the atom but the reply is useless. Both return false and leave the earlier
// metadata in place.
TEST_F(TraitMinerTest, AFailedAtomKeepsWhatItHad) {
  store_atoms({"a1"});
  const AtomMetadata earlier("a1", "old");

  // This atom gets the fixture's good reply, so it fails at the save. The atom may therefore be
  // updated only after the save has succeeded.
  Atom unknown_to_store = atom("ghost");
  unknown_to_store.atom_metadata = earlier;
  EXPECT_FALSE(TraitMiner(repo).extract_and_save_metadata(unknown_to_store));
  EXPECT_EQ(unknown_to_store.atom_metadata, earlier);
  EXPECT_TRUE(logged_line("ERROR Failed to save metadata for atom ghost"));

  // Text without braces cannot be parsed, so nothing reaches the store.
  server.reply_openai("no metadata here");
  Atom unanswered = atom("a1");
  unanswered.atom_metadata = earlier;
  EXPECT_FALSE(TraitMiner(repo).extract_and_save_metadata(unanswered));
  EXPECT_EQ(unanswered.atom_metadata, earlier);
  // The earlier metadata was set on the atom in memory alone, so the store must still have none.
  EXPECT_FALSE(db::get_atom_metadata("a1"));
  EXPECT_TRUE(logged_line("WARNING Failed to extract metadata for atom a1"));
}

TEST_F(TraitMinerTest, ABatchMapsEachAtomIdToItsLatestFlag) {
  store_atoms({"a1", "a2"});
  // "a1" comes twice: its first atom names a file that does not exist and fails, its second
  // succeeds. The later result replaces the earlier one, so the map has two entries and "a1" is
  // true.
  std::vector<Atom> atoms = {atom("a1", "missing.py"), atom("a2"), atom("a1")};

  const Json results = mine_traits_for_atoms(atoms, repo);

  EXPECT_EQ(dumps(results), R"({"a1": true, "a2": true})");
  // Success is recorded on each atom in the caller's vector, so the two atoms named "a1" differ
  // here although they share one flag in the map.
  EXPECT_FALSE(atoms[0].atom_metadata);
  EXPECT_TRUE(atoms[1].atom_metadata);
  EXPECT_TRUE(atoms[2].atom_metadata);
  EXPECT_TRUE(logged_line("INFO Extracting metadata for 3 atoms with repo_path: " + repo));
  EXPECT_TRUE(logged_line("INFO TraitMiner initialized with repo_path: " + repo));
  // Counts atoms, not ids: 2 of 3 succeeded, while the map above shows true for both ids.
  EXPECT_TRUE(logged_line("INFO Metadata extraction complete: 2/3 successful"));

  std::vector<Atom> none;
  // An empty batch gives an empty object, not null, and still logs its start and end lines. The
  // absent repository path is logged as "None".
  EXPECT_EQ(mine_traits_for_atoms(none), Json::object());
  EXPECT_TRUE(logged_line("INFO Extracting metadata for 0 atoms with repo_path: None"));
  EXPECT_TRUE(logged_line("INFO Metadata extraction complete: 0/0 successful"));
}

}  // namespace
}  // namespace ravik
