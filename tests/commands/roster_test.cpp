/*
 * Tests the atom listing at three levels: roster() run against a real store, display_atoms_table()
 * given entries directly, and the command as parsed from an argument list. Store tests first write
 * projects and atoms, then call roster() while standard output is captured, and compare the text,
 * the decoded JSON or the log lines. A CommandError is turned into a value, so a test can check
 * the message and what was printed before it. Expected orders depend on project timestamps as well
 * as the sort key, because ties keep the order in which the store hands the atoms over. Later
 * fixtures write rows with plain SQL to get values and broken JSON into the store.
 */
#include "ravik/commands/roster.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <map>
#include <sstream>
#include <tuple>

#include "ravik/base/errors.h"
#include "ravik/cli/app.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"
#include "tests/support/pty_session.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

using db::store_testing::StoreTest;
using ravik::testing::OutputCapture;

// Most fields are Json rather than strings or integers, so a test can also store null or a value
// of the wrong type, such as the detector 5 in FailuresBecomeOneCommandError.
Json atom(const std::string& id, Json provider, Json file_path, Json line_number, Json detector = "ast",
          Json model = nullptr) {
  return {{"id", id},
          {"provider", std::move(provider)},
          {"file_path", std::move(file_path)},
          {"line_number", std::move(line_number)},
          {"detector", std::move(detector)},
          {"model", std::move(model)}};
}

// The defaults stand for a call without options. Designated initializers have to follow the order
// of the fields, so moving a field here breaks the queries that name it, such as {.file =
// "nothing", .format = "json", .limit = 5}.
struct Query {
  std::optional<std::int64_t> project_id = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> detector = std::nullopt;
  std::optional<std::string> file = std::nullopt;
  std::string format = "table";
  std::optional<std::int64_t> limit = std::nullopt;
  std::string sort = "file";
};

// Both parts are filled on failure: output then holds whatever was printed before the error was
// thrown.
struct Outcome {
  std::string output;
  std::string error;  // the command error's message, empty on success
};

class RosterTest : public StoreTest {
 protected:
  // Returns the new project's id, for use as project_id in a query. The timestamp decides the
  // project's place in a listing of all projects: the higher one comes first among atoms that tie
  // on the sort key.
  std::int64_t save(const std::string& repo_path, double timestamp, Json atoms) {
    return db::save_project({{"repo_path", repo_path}, {"timestamp", timestamp}, {"atoms", std::move(atoms)}});
  }

  // Two projects, the newer one first in every listing of all projects.
  void save_two_projects() {
    // a1 and a2 share a file, and a1 has the higher line number, so a sort by file that also
    // looked at lines would swap them. The two ollama atoms have a null and an empty model, which
    // the table has to show alike.
    alpha_ = save("/repos/alpha", 200,
                  {atom("a1", "openai", "src/app.py", 10, "llm", "gpt-4o"),
                   atom("a2", "ollama", "src/app.py", 3, "ast", nullptr)});
    beta_ = save("/repos/beta", 100, {atom("b1", "ollama", "lib/z.py", 7, "ast", "")});
  }

  // Catches nothing but CommandError, so an exception that roster() fails to convert ends the test
  // instead of passing as an outcome. The text is read while the capture is still in place.
  static Outcome list(const Query& q) {
    OutputCapture output;
    try {
      roster(q.project_id, q.provider, q.detector, q.file, q.format, q.limit, q.sort);
    } catch (const CommandError& e) {
      return {output.text(), e.what()};
    }
    return {output.text(), ""};
  }

  // The listed ids, in order, from the JSON listing.
  static std::vector<std::string> ids(Query q) {
    // The query is taken by value, so forcing the format leaves the caller's copy alone. A query
    // whose filters remove everything prints a plain sentence that is not JSON and cannot be read
    // here; a limit that cuts everything prints [] and can.
    q.format = "json";
    const Outcome outcome = list(q);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(outcome.error, "");
    std::vector<std::string> found;
    for (const Json& item : loads(outcome.output)) found.push_back(item.at("id").get<std::string>());
    return found;
  }

  std::int64_t alpha_ = 0;
  std::int64_t beta_ = 0;
};

TEST_F(RosterTest, TableOfAllProjectsWithSummary) {
  save_two_projects();
  const Outcome outcome = list({});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output,
            "\n🧬 Atoms\n"
            "+---------+---------+----------+------------+------+----------+--------+\n"
            "| Atom ID | Project | Provider | File       | Line | Detector | Model  |\n"
            "+=========+=========+==========+============+======+==========+========+\n"
            "| b1      | beta    | ollama   | lib/z.py   |    7 | ast      | -      |\n"
            "+---------+---------+----------+------------+------+----------+--------+\n"
            "| a1      | alpha   | openai   | src/app.py |   10 | llm      | gpt-4o |\n"
            "+---------+---------+----------+------------+------+----------+--------+\n"
            "| a2      | alpha   | ollama   | src/app.py |    3 | ast      | -      |\n"
            "+---------+---------+----------+------------+------+----------+--------+\n"
            "\n📊 Summary\n"
            "Metric       Value\n"
            "-----------  --------------\n"
            "Total atoms  3\n"
            "Providers    ollama, openai\n"
            "Detectors    ast, llm\n"
            "Projects     alpha, beta\n");
  // Options that were not given are logged as None. The log is checked apart from the output,
  // which the comparison above shows to be free of these lines.
  EXPECT_TRUE(
      logged_line("INFO 🔍 Listing atoms with filters - project: None, provider: None, detector: None, "
                  "file: None"));
  EXPECT_TRUE(logged_line("INFO Found 3 total atoms before filtering"));
  EXPECT_TRUE(logged_line("INFO Atoms table displayed - Total: 3, Providers: 2, Detectors: 2"));
}

TEST_F(RosterTest, OneProjectTableHasNoProjectColumnOrRow) {
  save_two_projects();
  // With a single project selected, both the Project column and the Projects row of the summary
  // would repeat one name, so the layout differs from the listing of all projects.
  const Outcome outcome = list({.project_id = beta_});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output,
            "\n🧬 Atoms\n"
            "+---------+----------+----------+------+----------+-------+\n"
            "| Atom ID | Provider | File     | Line | Detector | Model |\n"
            "+=========+==========+==========+======+==========+=======+\n"
            "| b1      | ollama   | lib/z.py |    7 | ast      | -     |\n"
            "+---------+----------+----------+------+----------+-------+\n"
            "\n📊 Summary\n"
            "Metric       Value\n"
            "-----------  ------\n"
            "Total atoms  1\n"
            "Providers    ollama\n"
            "Detectors    ast\n");
}

TEST_F(RosterTest, JsonListingOfOneProject) {
  // The path ends in a slash, which makes the project name, the part after the last slash, an
  // empty text. The second atom covers null fields and an absolute file path, which is listed
  // unchanged.
  const std::int64_t id = save("/repos/caf\u00e9/", 1,
                               {atom("x1", "openai", "src/caf\u00e9.py", 4, "llm", "gpt-4o"),
                                atom("x2", nullptr, "/abs/main.py", nullptr, "ast", nullptr)});
  const Outcome outcome = list({.project_id = id, .format = "json", .sort = "id"});
  ASSERT_EQ(outcome.error, "");
  const std::string project_id = std::to_string(id);
  // The stored fields keep their order and the two project fields follow them. Non-ASCII text is
  // written as an escape, so the expected text holds a backslash sequence where the stored path
  // has the letter itself.
  EXPECT_EQ(outcome.output,
            "[\n"
            "  {\n"
            "    \"id\": \"x1\",\n"
            "    \"provider\": \"openai\",\n"
            "    \"file_path\": \"src/caf\\u00e9.py\",\n"
            "    \"line_number\": 4,\n"
            "    \"detector\": \"llm\",\n"
            "    \"model\": \"gpt-4o\",\n"
            "    \"project_name\": \"\",\n"
            "    \"project_id\": " +
                project_id +
                "\n"
                "  },\n"
                "  {\n"
                "    \"id\": \"x2\",\n"
                "    \"provider\": null,\n"
                "    \"file_path\": \"/abs/main.py\",\n"
                "    \"line_number\": null,\n"
                "    \"detector\": \"ast\",\n"
                "    \"model\": null,\n"
                "    \"project_name\": \"\",\n"
                "    \"project_id\": " +
                project_id +
                "\n"
                "  }\n"
                "]\n");
}

// Each of these cases returns normally with a one-line message, not a CommandError. The message is
// plain text even when JSON was asked for, so a reader of the JSON form has to expect it.
TEST_F(RosterTest, EndingsThatAreNoFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Query query;
    std::string output;
  };
  // Id 0 counts as no project chosen and gets the empty-store message, while 99 is looked up and
  // reported as not found even though the store is just as empty. A project with no atoms and
  // filters that match none have separate messages.
  const std::vector<Case> cases = {
      {"empty store", [] {}, {}, "No projects found in database\n"},
      {"empty store, id 0", [] {}, {.project_id = 0}, "No projects found in database\n"},
      {"unknown project", [] {}, {.project_id = 99}, "❌ Project 99 not found\n"},
      {"unknown project as json", [] {}, {.project_id = 99, .format = "json"}, "❌ Project 99 not found\n"},
      {"projects without atoms", [this] { save("/repos/empty", 1, Json::array()); }, {}, "No atoms found\n"},
      {"filters remove everything",
       [this] { save_two_projects(); },
       {.provider = "anthropic"},
       "No atoms match the specified filters\n"},
      {"filters remove everything, json",
       [this] { save_two_projects(); },
       {.file = "nothing", .format = "json", .limit = 5},
       "No atoms match the specified filters\n"},
  };
  for (const Case& c : cases) {
    // Removes what the previous case saved, so that the cases do not depend on their order.
    run("DELETE FROM projects");
    c.arrange();
    const Outcome outcome = list(c.query);
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(outcome.output, c.output) << c.name;
  }
}

TEST_F(RosterTest, ProjectIdZeroListsEveryProject) {
  save_two_projects();
  EXPECT_EQ(list({.project_id = 0}).output, list({}).output);
  // The comparison above would also hold if both calls printed the same short message; finding the
  // Project column proves that a table of all projects was shown.
  EXPECT_NE(list({.project_id = 0}).output.find("| Project |"), std::string::npos);
}

// Provider and detector have to equal the filter apart from case, while the file filter matches
// any part of the path: "/" finds all three atoms and "Main.PY" finds src/main.py. An empty
// provider filters nothing.
TEST_F(RosterTest, FiltersCompareCaseInsensitively) {
  save("/repos/p", 1,
       {atom("m", "openai", "src/main.py", 1, "LLM"), atom("o", "Ollama", "lib/Other.py", 2, "ast"),
        atom("u", "OPENAI", "src/util.py", 3, "ast")});
  struct Case {
    Query query;
    std::vector<std::string> ids;
  };
  // The last case combines the filters: openai fits m and u, AST leaves u of those two, and util
  // matches src/util.py. Cases without a sort come back in file order, so "/" gives lib/Other.py
  // first.
  const std::vector<Case> cases = {
      {{.provider = "OpenAI", .sort = "id"}, {"m", "u"}},
      {{.provider = "", .sort = "id"}, {"m", "o", "u"}},
      {{.detector = "llm"}, {"m"}},
      {{.file = "Main.PY"}, {"m"}},
      {{.file = "/"}, {"o", "m", "u"}},
      {{.provider = "openai", .detector = "AST", .file = "util"}, {"u"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.ids) << dumps(Json(c.ids));
  EXPECT_TRUE(logged_line("DEBUG After provider filter: 2 atoms"));
  EXPECT_TRUE(logged_line("DEBUG After detector filter: 1 atoms"));
  EXPECT_TRUE(logged_line("DEBUG After file filter: 1 atoms"));
}

// The newer project comes first, so the order before sorting is Z, c, b, a. By provider, Zeta
// precedes alpha and zeta because capitals have lower code points, and Z stays before c. By line,
// 3, 3, 20, 100 are compared as numbers; as texts, 100 would come first.
TEST_F(RosterTest, SortsStablyByCodePointOrValue) {
  save("/repos/old", 1, {atom("b", "zeta", "same.py", 20), atom("a", "Zeta", "same.py", 3)});
  save("/repos/new", 2, {atom("Z", "alpha", "same.py", 100), atom("c", "alpha", "Same.py", 3)});
  struct Case {
    std::string sort;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{{"id", {"Z", "a", "b", "c"}},
                                         {"provider", {"a", "Z", "c", "b"}},
                                         {"file", {"c", "Z", "b", "a"}},
                                         {"line", {"c", "a", "b", "Z"}}}) {
    EXPECT_EQ(ids({.sort = c.sort}), c.ids) << c.sort;
  }
}

// Zero means no limit, a positive limit keeps that many from the start, and a negative one drops
// that many from the end: of a, b, c, a limit of -2 leaves a. Going past either end is no error: 9
// keeps all three and -9 leaves none.
TEST_F(RosterTest, LimitKeepsTheHeadOrDropsTheTail) {
  save("/repos/p", 1, {atom("a", "x", "1.py", 1), atom("b", "x", "2.py", 1), atom("c", "x", "3.py", 1)});
  struct Case {
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {0, {"a", "b", "c"}}, {2, {"a", "b"}}, {9, {"a", "b", "c"}}, {-2, {"a"}}, {-3, {}}, {-9, {}}}) {
    EXPECT_EQ(ids({.limit = c.limit}), c.ids) << c.limit;
  }
  // A list emptied by the limit is still printed as a listing, unlike one emptied by the filters,
  // which gives the "No atoms match" line.
  EXPECT_EQ(list({.format = "json", .limit = -3}).output, "[]\n");
  const std::string table = list({.limit = -3}).output;
  EXPECT_NE(table.find("| Atom ID | Project | Provider | File | Line | Detector | Model |\n+===="), std::string::npos)
      << table;
  // Summary rows with no value end right after their label, without the padding that would
  // otherwise lead to the second column.
  EXPECT_NE(table.find("Total atoms  0\nProviders\nDetectors\nProjects\n"), std::string::npos) << table;
}

// The detector is stored as the number 5, and filtering by detector needs its lower-case form. The
// failure comes before anything is printed, and the log carries the same reason under a different
// prefix.
TEST_F(RosterTest, FailuresBecomeOneCommandError) {
  save("/repos/p", 1, {atom("a", "x", "a.py", 3, 5)});
  const Outcome outcome = list({.detector = "x"});
  EXPECT_EQ(outcome.error, "Failed to list atoms: 'int' object has no attribute 'lower'");
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(logged_line("ERROR Error listing atoms: 'int' object has no attribute 'lower'"));
}

// Rows written before the detectors checked a model's reply, or by hand, as they lie in the
// store: every form of the listing shows them or leaves them out with a warning.
class OddRowsTest : public RosterTest {
 protected:
  // The base set-up has to run first, because the statements below already write to the store.
  // They use SQL instead of save() so that the columns hold exactly these odd values.
  void SetUp() override {
    RosterTest::SetUp();
    // The timestamps 2, 3 and 4 put the projects in the order list, broken, odd in a listing of
    // all projects; the expected orders of tied atoms rely on this.
    odd_ = add_project("/repos/odd", 2);
    for (const auto& [id, provider, line, model] : std::vector<std::tuple<const char*, Json, Json, Json>>{
             {"n10", "x", 10, "m"},
             {"t6", "x", "6", "m"},
             {"t2.5", "x", " 2.5 ", "m"},
             {"tz", "x", "z12", "m"},
             {"ta", "x", "a", "m"},
             {"odd-names", 5, 7, 8},
             {"no-line", "x", nullptr, nullptr}}) {
      add_atom(id, odd_, provider, line, model);
    }
    // Each of these atoms holds one stored JSON text that does not decode.
    add_atom("bad-lineage", odd_, "x", 1, "m");
    run("UPDATE atoms SET lineage = '{' WHERE atom_id = 'bad-lineage'");
    for (const char* id : {"bad-params", "null-params"}) {
      add_atom(id, odd_, "x", 1, "m");
      run("INSERT INTO atom_templates (atom_id, template, version, created_at) VALUES (?, 't', 1, 1.0)", {id});
    }
    // The parameters are attached through a template_id equal to the atom's id. One text is cut
    // off and the other is NULL; neither may keep its atom out of the listing.
    run("INSERT INTO template_params (template_id, parameters, created_at) VALUES ('bad-params', '[1,', 1.0)");
    run("INSERT INTO template_params (template_id, parameters, created_at) VALUES ('null-params', NULL, 1.0)");
    add_atom("bad-data", odd_, "x", 1, "m");
    run("INSERT INTO atom_data (atom_id, input_data, output_data, created_at) VALUES ('bad-data', '{}', 'x', 1.0)");

    // One project document is not JSON at all, and the other is valid JSON but an array instead of
    // an object. The atoms of both projects have to stay listed.
    const std::int64_t broken = add_project("/repos/broken", 3, "not json");
    add_atom("in-broken", broken, "x", 1, "m");
    const std::int64_t listed = add_project("/repos/list", 4, "[1]");
    add_atom("in-list", listed, "x", 1, "m");
  }

  // Empty data stands for a well-formed document with the repo path. The id is read back by path,
  // so a test needs a different path for each project, or the first match may be the wrong one.
  static std::int64_t add_project(const std::string& path, double timestamp, const std::string& data = "") {
    run("INSERT INTO projects (name, path, timestamp, data) VALUES ('p', ?, ?, ?)",
        {path, timestamp, data.empty() ? dumps({{"repo_path", path}}) : data});
    return rows("SELECT id FROM projects WHERE path = ?", {path}).at(0).at("id").get<std::int64_t>();
  }
  // File and detector are the same for all these atoms, so differences in the listing come from
  // the id, provider, line and model.
  static void add_atom(const std::string& id, std::int64_t project, Json provider, Json line, Json model) {
    run("INSERT INTO atoms (atom_id, project_id, provider, file_path, line_number, model, detector) "
        "VALUES (?, ?, ?, 'f.py', ?, ?, 'ast')",
        {id, project, std::move(provider), std::move(line), std::move(model)});
  }

  std::int64_t odd_ = 0;
};

// Absent values come first, then numbers, then texts. By line that gives null, the five atoms at
// 1, then 2.5, 6, 7 and 10, with "a" and "z12" last; the texts "6" and " 2.5 " count as numbers.
// By provider, the atom with provider 5 counts as having none and leads, and the x atoms keep
// their stored order.
TEST_F(OddRowsTest, EverySortOrdersNumbersThenTexts) {
  struct Case {
    std::string sort;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"line",
            {"no-line", "in-list", "in-broken", "bad-params", "null-params", "bad-data", "t2.5", "t6",
             "odd-names", "n10", "ta", "tz"}},
           {"id",
            {"bad-data", "bad-params", "in-broken", "in-list", "n10", "no-line", "null-params", "odd-names",
             "t2.5", "t6", "ta", "tz"}},
           {"provider",
            {"odd-names", "in-list", "in-broken", "n10", "t6", "t2.5", "tz", "ta", "no-line", "bad-params",
             "null-params", "bad-data"}},
       }) {
    EXPECT_EQ(ids({.sort = c.sort}), c.ids) << c.sort;
    // ids() covers the JSON form alone, so the same sort is run once more for the table.
    EXPECT_EQ(list({.sort = c.sort}).error, "") << c.sort;
  }
}

// A line stored as text becomes a number if it reads as one, even with spaces around it, and
// otherwise stays text. A provider or model that is a number is treated as absent: null in JSON,
// "unknown" or "-" in the table.
TEST_F(OddRowsTest, ValuesAreShownAsTheyAreMeant) {
  const Json listing = loads(list({.project_id = odd_, .format = "json", .sort = "id"}).output);
  std::map<std::string, Json> by_id;
  for (const Json& item : listing) by_id[item.at("id").get<std::string>()] = item;
  EXPECT_EQ(by_id.at("t6").at("line_number"), 6);
  EXPECT_EQ(by_id.at("t2.5").at("line_number"), 2.5);
  EXPECT_EQ(by_id.at("tz").at("line_number"), "z12");
  EXPECT_EQ(by_id.at("odd-names").at("provider"), nullptr);
  EXPECT_EQ(by_id.at("odd-names").at("model"), nullptr);

  const Outcome table = list({.project_id = odd_, .sort = "id"});
  EXPECT_EQ(table.error, "");
  // The 7 stands at the left of its cell, because texts such as z12 in the same column turn off
  // the right alignment of numbers.
  EXPECT_NE(table.output.find("| odd-names   | unknown  | f.py | 7    | ast      | -     |"),
            std::string::npos)
      << table.output;
  EXPECT_NE(table.output.find("Providers    unknown, x\n"), std::string::npos) << table.output;

  EXPECT_EQ(ids({.project_id = odd_, .provider = "x", .sort = "id"}),
            (std::vector<std::string>{"bad-data", "bad-params", "n10", "no-line", "null-params", "t2.5", "t6",
                                      "ta", "tz"}));
}

// A listing reads the atoms' own rows only: what is stored under an atom, or in its project's
// document, does not hide it; a lineage that does not decode does, as it may mark a version.
TEST_F(OddRowsTest, OnlyAnAtomRowThatDoesNotDecodeIsLeftOutWithAWarning) {
  // The fixture adds eleven atoms to the odd project and one to each of the other two. Of these
  // 13, bad-lineage alone is missing.
  EXPECT_EQ(ids({.sort = "id"}).size(), 12u);
  bool warned = false;
  // Compares the start of the line only, since the decoder's own message follows the last colon.
  for (const std::string& line : logged()) {
    warned = warned || line.starts_with("WARNING Skipping a row whose stored JSON does not decode: "
                                        "stored JSON of atom bad-lineage does not decode: ");
  }
  EXPECT_TRUE(warned);
  // Relies on SetUp() adding the broken project directly after the odd one, so that its id is the
  // next number.
  EXPECT_EQ(ids({.project_id = odd_ + 1}), std::vector<std::string>{"in-broken"});
}

// The model stages leave out atoms whose call is gone or may be; the listing shows them marked,
// with why, as their line may hold other code by now.
TEST_F(RosterTest, StaleAndUnexaminedAtomsAreMarked) {
  Json gone = atom("gone", "ollama", "app.py", 40);
  gone["stale"] = true;
  // gone_v1 carries no mark of its own, only the link to gone. It still has to be listed as stale,
  // so the mark is passed on from the atom it derives from.
  Json gone_v1 = atom("gone_v1", "ollama", "app.py", 40);
  gone_v1["derived_from"] = "gone";
  Json unsure = atom("unsure", "openai", "app.py", 12, "llm");
  unsure["unexamined"] = true;
  const std::int64_t id = save("/repos/p", 1, {atom("live", "ollama", "app.py", 3), gone, gone_v1, unsure});

  // A missing "withheld" key reads as null here, so null for the live atom means that it is not
  // marked.
  std::map<std::string, Json> withheld;
  for (const Json& item : loads(list({.project_id = id, .format = "json"}).output)) {
    withheld[item.at("id").get<std::string>()] = item.value("withheld", Json());
  }
  EXPECT_EQ(withheld, (std::map<std::string, Json>{
                          {"live", nullptr}, {"gone", "stale"}, {"gone_v1", "stale"}, {"unsure", "unexamined"}}));
  const std::string table = list({.project_id = id, .sort = "id"}).output;
  // The mark is part of the Line cell, which makes the column text: the unmarked 3 is left-aligned
  // too and padded to the width of "12 (unexamined)".
  EXPECT_NE(table.find("| gone    | ollama   | app.py | 40 (stale)      | ast      | -     |"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("| unsure  | openai   | app.py | 12 (unexamined) | llm      | -     |"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("| live    | ollama   | app.py | 3               | ast      | -     |"),
            std::string::npos)
      << table;
}

// Values without a value (a model-asking detector's reply can leave a name or a line out) are
// absent: filtered out, sorted first, shown and summed up by their stand-ins.
TEST_F(RosterTest, ValuesWithoutValueCountAsAbsent) {
  // Atom b lacks provider, line and detector, and so leads both sorts and drops out of both
  // filters. Providers X and x differ for the sort, where the capital comes first, but not for the
  // filter.
  save("/repos/p", 1,
       {atom("a", "x", "a.py", 3), atom("b", nullptr, "b.py", nullptr, nullptr),
        atom("c", "X", "c.py", 1)});
  EXPECT_EQ(ids({.sort = "line"}), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids({.sort = "provider"}), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids({.provider = "x"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids({.detector = "ast"}), (std::vector<std::string>{"a", "c"}));

  const Outcome table = list({});
  EXPECT_EQ(table.error, "");
  EXPECT_NE(table.output.find("| b       | p       | unknown  | b.py | ?    | unknown  | -     |"),
            std::string::npos)
      << table.output;
  EXPECT_NE(table.output.find("Providers    X, unknown, x\n"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("Detectors    ast, unknown\n"), std::string::npos) << table.output;
}

// The table is dropped after saving, so the failure arises while the atoms are read. The test
// fixes the prefix and the database's reason but not the text between them.
TEST_F(RosterTest, StoreErrorBecomesTheCommandError) {
  save_two_projects();
  run("DROP TABLE atoms");
  const Outcome outcome = list({});
  EXPECT_EQ(outcome.error.rfind("Failed to list atoms: ", 0), 0u) << outcome.error;
  EXPECT_NE(outcome.error.find("no such table: atoms"), std::string::npos) << outcome.error;
}

// ---- the table display on its own ----

class AtomsTableTest : public ::testing::Test {
 protected:
  // Passes exceptions on to the test. Tests that need the text printed before a failure therefore
  // set up their own capture instead of calling this.
  static std::string display(const std::vector<Json>& entries, bool show_project) {
    OutputCapture output;
    display_atoms_table(entries, show_project);
    return output.text();
  }
};

// Limits count code points, not bytes or screen cells: 50 for a path and 20 for a name. A path
// keeps its end, where the file name is: dots plus the last 47. A name keeps its start: 17 plus
// dots.
TEST_F(AtomsTableTest, LongNamesAndPathsAreShortenedAtTheirLimits) {
  const std::string path50 = std::string(45, 'p') + "/é.py";  // 50 code points
  const std::string path51 = "x" + path50;                    // 51
  const std::string name20 = std::string(19, 'n') + "é";      // 20
  const std::string name21 = "日" + name20;                   // 21
  const std::string output = display({{{"id", "a"}, {"file_path", path50}, {"project_name", name20}},
                                      {{"id", "b"}, {"file_path", path51}, {"project_name", name21}}},
                                     true);
  EXPECT_NE(output.find("| " + path50 + " |"), std::string::npos) << output;
  // substr() counts bytes, which is correct here because the three bytes removed are all plain p
  // characters. The x and those three make up the four code points that the dots replace.
  EXPECT_NE(output.find("| ..." + path50.substr(3) + " |"), std::string::npos) << output;
  EXPECT_NE(output.find("| " + name20 + "  |"), std::string::npos) << output;  // the column is 21 wide
  // The shortened name has 20 code points but fills 21 cells, because 日 is two cells wide. Padding
  // goes by cells, which is why the 20-cell name above gets one extra space.
  EXPECT_NE(output.find("| 日" + std::string(16, 'n') + "... |"), std::string::npos) << output;
  // The summary names projects in full.
  EXPECT_NE(output.find("Projects     " + name20 + ", " + name21 + "\n"), std::string::npos) << output;
}

// An empty, null or zero model is shown as "-". A missing file leaves its cell empty, while the
// other missing fields get a word or a question mark, and these words also enter the summary.
TEST_F(AtomsTableTest, AbsentValuesShowTheirStandIns) {
  const std::string output = display({{{"id", "a"}, {"model", ""}},
                                      {{"id", "b"}, {"provider", "OpenAI"}, {"model", nullptr}},
                                      {{"id", "c"}, {"provider", "openai"}, {"model", 0}}},
                                     true);
  EXPECT_EQ(output,
            "\n🧬 Atoms\n"
            "+---------+---------+----------+------+------+----------+-------+\n"
            "| Atom ID | Project | Provider | File | Line | Detector | Model |\n"
            "+=========+=========+==========+======+======+==========+=======+\n"
            "| a       | Unknown | unknown  |      | ?    | unknown  | -     |\n"
            "+---------+---------+----------+------+------+----------+-------+\n"
            "| b       | Unknown | OpenAI   |      | ?    | unknown  | -     |\n"
            "+---------+---------+----------+------+------+----------+-------+\n"
            "| c       | Unknown | openai   |      | ?    | unknown  | -     |\n"
            "+---------+---------+----------+------+------+----------+-------+\n"
            "\n📊 Summary\n"
            "Metric       Value\n"
            "-----------  -----------------------\n"
            "Total atoms  3\n"
            "Providers    OpenAI, openai, unknown\n"
            "Detectors    unknown\n"
            "Projects     Unknown\n");
}

// The second entry is the one without an id, yet not even the heading or the first row appears, so
// the ids have to be read before output starts.
TEST_F(AtomsTableTest, EntryWithoutIdFailsBeforeAnythingIsPrinted) {
  OutputCapture output;
  EXPECT_THROW(display_atoms_table({{{"id", "a"}}, {{"provider", "x"}}}, false), MissingKeyError);
  EXPECT_EQ(output.text(), "");
}

// The number 5 can be shown in a table cell but not listed among the provider names. The error
// therefore comes late: the atoms table and the summary heading are already out, and the output
// ends there.
TEST_F(AtomsTableTest, SummaryValueThatIsNotTextFailsAfterTheAtomsTable) {
  OutputCapture output;
  EXPECT_THROW(display_atoms_table({{{"id", "a"}, {"provider", "x"}}, {{"id", "b"}, {"provider", 5}}}, false),
               WrongTypeError);
  const std::string printed = output.text();
  EXPECT_NE(printed.find("| b "), std::string::npos) << printed;
  EXPECT_EQ(printed.substr(printed.size() - std::string("\n📊 Summary\n").size()), "\n📊 Summary\n") << printed;
}

TEST_F(AtomsTableTest, HeadingsAreStyledOnATerminal) {
  ravik::testing::PtySession session([] {
    // NO_COLOR is the common switch for turning colours off; if the test run inherited it, the
    // escape codes expected below would be missing.
    unsetenv("NO_COLOR");
    display_atoms_table({}, false);
    return 0;
  });
  ASSERT_EQ(session.wait_exit(), 0);
  // The terminal shows each "\n" as "\r\n".
  EXPECT_EQ(session.screen().rfind("\x1b[1;34m\r\n🧬 Atoms\x1b[0m\r\n+", 0), 0u) << session.screen();
  // Even with no entries both headings are printed. The blank line before each heading lies inside
  // the styled text, so the escape code comes before the line break.
  EXPECT_NE(session.screen().find("\x1b[1;32m\r\n📊 Summary\x1b[0m\r\nMetric"), std::string::npos) << session.screen();
}

TEST_F(RosterTest, MissingProjectLineIsRedOnATerminal) {
  ravik::testing::PtySession session([] {
    unsetenv("NO_COLOR");
    roster(7, std::nullopt, std::nullopt, std::nullopt);
    return 0;
  });
  ASSERT_EQ(session.wait_exit(), 0);
  // Here the styling ends before the line break. The whole screen is compared, which also rules
  // out other text on the terminal.
  EXPECT_EQ(session.screen(), "\x1b[31m❌ Project 7 not found\x1b[0m\r\n");
}

// ---- the command line ----

TEST_F(RosterTest, CommandLineChoicesAndNumbers) {
  save_two_projects();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output_start;
  };
  // The first case sorts a1, a2, b1 and drops the last, so it starts with a1. Format and sort
  // names are matched with case, unlike the filter values: "JSON" is refused while "OLLAMA" finds
  // a2. Refused arguments give status 2, and their empty output_start matches any output, so the
  // status is what they check.
  const std::vector<Case> cases = {
      {{"roster", "0", "--sort", "id", "-l", "-1", "-f", "json"}, 0, "[\n  {\n    \"id\": \"a1\""},
      {{"roster", std::to_string(alpha_), "--provider", "OLLAMA", "--format", "json"}, 0, "[\n  {\n    \"id\": \"a2\""},
      {{"roster", "--format", "JSON"}, 2, ""},
      {{"roster", "--sort", "name"}, 2, ""},
      {{"roster", "one"}, 2, ""},
      {{"roster", "--limit", "1.5"}, 2, ""},
  };
  for (const Case& c : cases) {
    // A new program for each case keeps values parsed in one case from reaching the next.
    auto program = cli::make_program();
    cli::add_command(*program, roster_command());
    std::vector<const char*> argv = {"ravik"};
    // The pointers refer to the strings inside the case, which have to outlive the run() call
    // below.
    for (const auto& arg : c.args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    // The listing goes to the process's standard output and is caught here, not in the out stream
    // handed to run(); the err stream explains a failed status check.
    OutputCapture output;
    EXPECT_EQ(cli::run(*program, static_cast<int>(argv.size()), argv.data(), out, err), c.status) << err.str();
    EXPECT_EQ(output.text().rfind(c.output_start, 0), 0u) << output.text();
  }
}

}  // namespace
}  // namespace ravik::commands
