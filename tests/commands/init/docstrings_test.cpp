/*
 * Runs parse_docstrings_for_semantics over a scratch repository that the test fills, then compares
 * the returned JSON, the printed lines and the captured log. The fixture's scan() makes the call
 * with standard output redirected, so a test gets the result directly and the printed text when it
 * passes a string for it. The table-driven tests rewrite one file per case in the same folder, so
 * each case replaces the file of the case before it. The tests of file choice and of failures put
 * several files into one scan, because there the order and the count matter.
 */
#include "ravik/commands/init/docstrings.h"

#include <filesystem>
#include <string>
#include <vector>

#include "tests/commands/init/fixture.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using init_testing::output_of;

class DocstringScanTest : public db::store_testing::StoreTest {
 protected:
  // output_of() takes a callable without a result, so the JSON leaves the lambda through a
  // captured reference. The call has finished by the time output_of() returns, which is why
  // `result` can be read right after it.
  Json scan(std::string* printed = nullptr) {
    Json result;
    const std::string output = output_of([&] { result = parse_docstrings_for_semantics(repo_.path()); });
    if (printed != nullptr) *printed = output;
    return result;
  }

  std::vector<std::string> warnings() const { return capture_.messages(log::Level::Warning); }

  static Json function(const std::string& file, const std::string& name, const std::string& purpose) {
    return {{"file", file}, {"function", name}, {"purpose", purpose}};
  }

  testing_support::ScratchDir repo_;
};

TEST_F(DocstringScanTest, ARepositoryWithoutKeyFilesGivesEmptyCollections) {
  // The file has a docstring but not a key file's name, so the zero counts below show that files
  // are chosen by name before their content matters.
  repo_.write("tool.py", "\"\"\"Not a key file.\"\"\"\n");
  std::string printed;
  EXPECT_EQ(dumps(scan(&printed)), R"({"module_purposes": {}, "main_functions": []})");
  EXPECT_EQ(printed, "  Extracted info from 0 module docstrings\n  Found 0 main function descriptions\n");
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(logged_line("INFO Parsing docstrings from key files"));
}

TEST_F(DocstringScanTest, ModulePurposeIsTheDocstringsFirstParagraph) {
  struct Case {
    std::string name;
    std::string content;
    Json purpose;  // null: no entry
  };
  // A line break inside the paragraph becomes one space and nothing else is trimmed: "Line one", a
  // break and four spaces of indentation give five spaces before "line two". The last four cases
  // yield no entry at all, not an entry with an empty purpose.
  const std::vector<Case> cases = {
      {"lines of the first paragraph are joined", "\"\"\"Care notes\nfor plants.\n\nMore detail.\"\"\"\n",
       "Care notes for plants."},
      {"indentation of continuation lines stays", "\"\"\"Line one\n    line two\n\nMore.\"\"\"\n",
       "Line one     line two"},
      {"single quotes", "\n  '''Single quoted.'''\n", "Single quoted."},
      {"double quotes further down win over the opening single quotes",
       "'''Opening.'''\nx = \"\"\"first\"\"\"\n", "first"},
      {"single quotes with one double-quote marker later", "'''Opening.'''\nx = '\"\"\"'\n", nullptr},
      {"a comment before the docstring", "# header\n\"\"\"Docstring.\"\"\"\n", nullptr},
      {"no closing marker", "\"\"\"Never closed\n", nullptr},
      {"an empty docstring", "\"\"\"   \"\"\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.write("main.py", c.content);
    const Json purposes = scan()["module_purposes"];
    if (c.purpose.is_null()) {
      EXPECT_EQ(purposes, Json::object());
    } else {
      EXPECT_EQ(purposes, Json({{"main.py", c.purpose}}));
    }
  }
}

TEST_F(DocstringScanTest, MainFunctionsAreEntryPointNamesWithADocstringTwoPerFile) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> functions;  // name, purpose
  };
  // A name qualifies by containing a lower-case entry-point word: "domain_lookup" holds "main" and
  // is taken, while "Main" is not. A function's purpose ends at its first line, so "Serves." comes
  // back without "Forever.", whereas a module's purpose runs to the end of its paragraph.
  const std::vector<Case> cases = {
      {"the first two of three qualifying functions",
       "def main():\n    \"\"\"Entry.\"\"\"\n\ndef run_server(port):\n    '''Serves.\n    Forever.'''\n\n"
       "def start_worker():\n    \"\"\"Works.\"\"\"\n",
       {{"main", "Entry."}, {"run_server", "Serves."}}},
      {"names that do not qualify, or no docstring",
       "def setup():\n    \"\"\"Setup.\"\"\"\n\ndef main():\n    pass\n\ndef Main():\n    \"\"\"Capital.\"\"\"\n\n"
       "def domain_lookup(name) -> str:\n    \"\"\"Finds the domain.\"\"\"\n",
       {{"domain_lookup", "Finds the domain."}}},
      {"a comment hides every function after it",
       "def run_first():\n    \"\"\"Before.\"\"\"\n\n# helpers below\ndef run_second():\n    \"\"\"After.\"\"\"\n",
       {{"run_first", "Before."}}},
      {"a file without a closing module marker is still searched",
       "\"\"\"Unclosed module docstring\n\ndef run_server():\n    '''Serves.'''\n", {{"run_server", "Serves."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.write("cli.py", c.content);
    Json expected = Json::array();
    for (const auto& [name, purpose] : c.functions) expected.push_back(function("cli.py", name, purpose));
    EXPECT_EQ(scan()["main_functions"], expected);
  }
}

// The order is by key file name first and by depth second: both __init__.py files come before
// main.py, and the top-level file of a name comes before the one in pkg.
TEST_F(DocstringScanTest, KeyFilesAreTakenByNameTopLevelFirstAtMostFive) {
  const auto module = [](const std::string& purpose) { return "\"\"\"" + purpose + "\"\"\"\n"; };
  repo_.write("__init__.py", module("init"));
  repo_.write("pkg/__init__.py", module("pkg init"));
  repo_.write("main.py", module("main"));
  repo_.write("pkg/main.py", module("pkg main"));
  repo_.write("app.py", module("app"));
  // Sixth and seventh: never opened, so their bad bytes cause no warning.
  repo_.write("cli.py", "\xff\xfe");
  repo_.write("pkg/server.py", "\xff\xfe");
  // Folders that are hidden or private are not searched.
  repo_.write(".venv/app.py", module("hidden"));
  repo_.write("_build/app.py", module("private"));

  std::string printed;
  const Json result = scan(&printed);

  // Comparing the dumped text checks the order of the entries as well as their values.
  EXPECT_EQ(dumps(result["module_purposes"]),
            R"({"__init__.py": "init", "pkg/__init__.py": "pkg init", "main.py": "main", "pkg/main.py": "pkg main", )"
            R"("app.py": "app"})");
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(printed, "  Extracted info from 5 module docstrings\n  Found 0 main function descriptions\n");
}

TEST_F(DocstringScanTest, AFileThatFailsIsLoggedAndPassedOver) {
  testing_support::ScratchDir outside;
  const std::string secret = outside.write("main.py", "\"\"\"Outside.\"\"\"\n");
  fs::create_directories(repo_ / "__init__.py");  // a folder with a key file name
  // The byte 0xE9 followed by a space is not valid UTF-8, so this file fails while it is decoded.
  repo_.write("tool/__init__.py", "caf\xe9 = 1\n");
  // The link's target is a readable file with a good docstring, so the warning expected for it
  // shows that a link leading out of the repository is refused.
  fs::create_symlink(secret, repo_ / "main.py");
  repo_.write("app.py", "\"\"\"Kept.\"\"\"\n");

  std::string printed;
  const Json result = scan(&printed);

  EXPECT_EQ(result["module_purposes"], Json({{"app.py", "Kept."}}));
  const std::vector<std::string> logged_warnings = warnings();
  // An assertion and not an expectation, since the next lines index into the list. The warnings
  // come in the order in which the files are taken, so they can be matched by position.
  ASSERT_EQ(logged_warnings.size(), 3u);
  EXPECT_TRUE(logged_warnings[0].starts_with("Error parsing file " + repo_.path() + "/__init__.py: "));
  EXPECT_TRUE(logged_warnings[1].starts_with("Error parsing file " + repo_.path() + "/tool/__init__.py: "));
  EXPECT_TRUE(logged_warnings[2].starts_with("Error parsing file " + repo_.path() + "/main.py: "));
  EXPECT_EQ(printed, "  Extracted info from 1 module docstrings\n  Found 0 main function descriptions\n");
}

TEST_F(DocstringScanTest, ARepositoryThatCannotBeListedGivesEmptyCollectionsAfterAYellowLine) {
  const std::string missing = repo_ / "missing";
  Json result;
  // scan() is bound to repo_, which exists, so the call on the missing folder is made directly.
  const std::string printed = output_of([&] { result = parse_docstrings_for_semantics(missing); });

  EXPECT_EQ(dumps(result), R"({"module_purposes": {}, "main_functions": []})");
  const std::string error = "[Errno 2] No such file or directory: '" + missing + "'";
  EXPECT_EQ(printed, "  Error parsing docstrings: " + error + "\n");
  EXPECT_TRUE(logged_line("ERROR Failed to parse docstrings: " + error));
}

}  // namespace
}  // namespace ravik::commands
