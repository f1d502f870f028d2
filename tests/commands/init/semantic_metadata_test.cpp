/*
 * Checks how a project's purpose, features, module purposes and main functions are drawn from its
 * README and its Python docstrings. ReadmeTest hands one README at a time to the reader itself;
 * SemanticMetadataTest fills a small repository and runs the whole collection over it. There the
 * purpose comes from the README, else from a module docstring, else from the folder name. The
 * calls run inside output_of, so the printed progress lines can be compared beside the returned
 * JSON and the log.
 */
#include "ravik/commands/init/semantic_metadata.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/commands/init/fixture.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using init_testing::output_of;

class ReadmeTest : public db::store_testing::StoreTest {
 protected:
  // The README summary of `content`, with what the reader printed.
  Json read(const std::string& content, std::string* printed = nullptr) {
    const std::string path = repo_.write("README.md", content);
    Json info;
    const std::string output = output_of([&] { info = extract_semantic_info_from_readme(path); });
    if (printed != nullptr) *printed = output;
    return info;
  }

  // The reader's own key order, which differs from that of the collected metadata further down.
  // inputs and outputs are empty in every summary expected here.
  static Json summary(const std::string& purpose, const std::vector<std::string>& features) {
    return {{"project_purpose", purpose}, {"inputs", Json::array()}, {"outputs", Json::array()},
            {"claimed_features", features}};
  }

  testing_support::ScratchDir repo_;
};

TEST_F(ReadmeTest, PurposeIsUpToThreeProseLinesAmongTheFirstTwenty) {
  struct Case {
    std::string name;
    std::string readme;
    std::string purpose;
  };
  const std::vector<Case> cases = {
      {"headings and badges are passed over",
       "# Plant care\n[![build](https://ci/badge.svg)](https://ci)\n\nWrites care notes.\nJudges them too.\n",
       "Writes care notes. Judges them too."},
      {"a fourth line is not taken", "One.\nTwo.\n\nThree.\nFour.\n", "One. Two. Three."},
      {"badge texts anywhere in a line", "Built by [!bot] here\nSee ![logo](l.png)\nPlain.\n", "Plain."},
      {"reStructuredText title and underline qualify", "Plant care\n==========\n\nWrites care notes.\n",
       "Plant care ========== Writes care notes."},
      {"only the first twenty lines count", std::string(20, '\n') + "Too late.\n", ""},
      {"CR LF line ends read as LF", "# T\r\n\r\nFirst.\r\nSecond.\r\n", "First. Second."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.readme)["project_purpose"], c.purpose);
  }
}

TEST_F(ReadmeTest, FeaturesComeFromFeatureSectionsElseFromSentenceLikeBullets) {
  const std::string len11 = "abcdefghijk";
  const std::string len199(199, 'x');
  // These bullets stand under no heading and are 16 or 17 characters long, so the limit of ten is
  // tried on the fallback.
  std::string fifteen;
  for (int i = 1; i <= 15; ++i) fifteen += "- Feature number " + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::string readme;
    std::vector<std::string> features;
  };
  // In the first case the empty line under the heading leaves the section open, as nothing is
  // collected yet; the one after "two" closes it, so "three" is lost. In the fourth, three hashes
  // or a missing space open no section, and the fallback then drops "short" with its 5 characters
  // and takes the last bullet with its 20. The length and link limits belong to the fallback
  // alone: inside a section 250 characters and bare links pass.
  const std::vector<Case> cases = {
      {"an empty line closes a section only once a feature is known",
       "## Features\n\n- one\n- two\n\n- three\n", {"one", "two"}},
      {"prose inside a section, and every bullet marker", "# What it does\nIt does this:\n* alpha\n+ beta\n",
       {"alpha", "beta"}},
      {"another heading closes; a later feature heading reopens",
       "## Capabilities\n- first\n### Details\n- hidden\n## What's new\n- second\n", {"first", "second"}},
      {"deeper or unspaced headings open nothing, so the fallback applies",
       "### Features\n- short\n##Features\n- a long enough bullet\n", {"a long enough bullet"}},
      {"inside a section, links and long texts are taken",
       "## Features\n- [docs](https://d)\n- https://example.org\n- " + std::string(250, 'y') + "\n",
       {"[docs](https://d)", "https://example.org", std::string(250, 'y')}},
      {"outside sections, only 11 to 199 characters and no links",
       "- short\n- 0123456789\n- " + len11 + "\n- " + len199 + "\n- " + std::string(200, 'z') +
           "\n- [a link to docs](d)\n- http://example.org/long\n  - ![image of it](i)\n",
       {len11, len199}},
      {"at most ten", fifteen,
       {"Feature number 1", "Feature number 2", "Feature number 3", "Feature number 4", "Feature number 5",
        "Feature number 6", "Feature number 7", "Feature number 8", "Feature number 9", "Feature number 10"}},
      {"numbered items are no bullets", "## Features\n1. one\n2. two\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    EXPECT_EQ(read(c.readme, &printed)["claimed_features"], Json(c.features));
    // The whole output is this one line, printed for a count of 0 too, as the numbered list shows.
    EXPECT_EQ(printed, "  Extracted " + std::to_string(c.features.size()) + " features from README\n");
  }
}

TEST_F(ReadmeTest, WholeResultKeepsItsKeyOrder) {
  // A bullet near the top is prose to the purpose as much as a feature.
  EXPECT_EQ(dumps(read("Grows plants.\n## Features\n- watering\n")),
            dumps(summary("Grows plants. - watering", {"watering"})));
  EXPECT_TRUE(logged_line("INFO Extracting semantic information from README.md"));
}

TEST_F(ReadmeTest, AnEmptyReadmeGivesTheEmptySummaryQuietly) {
  std::string printed;
  // Nothing but white space counts as empty. Unlike a README without features, it does not even
  // print the line for 0 features.
  EXPECT_EQ(dumps(read(" \n\t\n", &printed)), dumps(summary("", {})));
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(logged_line("WARNING README file is empty"));
}

TEST_F(ReadmeTest, AReadmeThatCannotBeReadGivesTheEmptySummaryAndAYellowLine) {
  testing_support::ScratchDir outside;
  // Of the cases below, the link is the one that leads to this text; the last check of the loop
  // looks for it in the output.
  outside.write("README.md", "Secret notes.\n");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> arrange;  // makes the README at the path
  };
  // In UTF-8 the byte e9 starts a sequence that a line feed cannot continue. A FIFO without a
  // writer blocks whoever opens it for reading, so a reader that did not look at the file type
  // first would hang this test.
  const std::vector<Case> cases = {
      {"not UTF-8", [&](const std::string&) { repo_.write("README.md", "caf\xe9\n"); }},
      {"a folder", [](const std::string& path) { fs::create_directory(path); }},
      {"a link out of the repository", [&](const std::string& path) { fs::create_symlink(outside / "README.md", path); }},
      {"a FIFO, which is never opened", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = repo_ / "README.md";
    // The next arrangement needs the name free: a folder, link or FIFO cannot be made over an
    // existing file. remove_all takes away a link itself and leaves its target alone.
    fs::remove_all(path);
    c.arrange(path);
    capture_.clear();
    Json info;
    const std::string printed = output_of([&] { info = extract_semantic_info_from_readme(path); });
    EXPECT_EQ(dumps(info), dumps(summary("", {})));
    ASSERT_TRUE(printed.starts_with("  Error extracting README data: ")) << printed;
    // The prefix checked above is 32 characters long and the output ends with a line feed, so the
    // size less 33 is the length of the error text, which must also be in the log.
    const std::string description = printed.substr(32, printed.size() - 33);
    EXPECT_TRUE(logged_line("ERROR Failed to extract semantic info from README: " + description));
    EXPECT_EQ(printed.find("Secret"), std::string::npos);
  }
}

class SemanticMetadataTest : public db::store_testing::StoreTest {
 protected:
  Json collect(std::string* printed = nullptr) {
    Json metadata;
    const std::string output = output_of([&] { metadata = collect_semantic_metadata(repo_.path()); });
    if (printed != nullptr) *printed = output;
    return metadata;
  }
  std::string folder_name() const { return fs::path(repo_.path()).filename().string(); }

  testing_support::ScratchDir repo_;
};

TEST_F(SemanticMetadataTest, WithoutReadmeOrDocstringsThePurposeIsMadeFromTheFolderName) {
  std::string printed;
  const Json metadata = collect(&printed);

  EXPECT_EQ(dumps(metadata), dumps(Json{{"project_purpose", "A project named " + folder_name()},
                                        {"claimed_features", Json::array()},
                                        {"module_purposes", Json::object()},
                                        {"main_functions", Json::array()},
                                        {"inputs", Json::array()},
                                        {"outputs", Json::array()}}));
  // The whole text is compared, so the order of the steps is checked too. The last word,
  // generated, labels a purpose made from the folder name.
  EXPECT_EQ(printed,
            "  No README file found\n"
            "Analyzing docstrings\n"
            "  Extracted info from 0 module docstrings\n"
            "  Found 0 main function descriptions\n"
            "  Project purpose extracted from generated\n");
  EXPECT_TRUE(logged_line("WARNING No README file found in " + repo_.path()));
  EXPECT_EQ(logged().back(), "INFO Semantic metadata collection complete");
}

TEST_F(SemanticMetadataTest, ReadmeAndDocstringsMergeInTheirPlaces) {
  repo_.write("README.md", "Grows plants.\n## Features\n- watering\n");
  repo_.write("README.rst", "Not this one.\n");
  repo_.write("main.py", "\"\"\"Entry point.\"\"\"\n\ndef main():\n    \"\"\"Run it.\"\"\"\n");
  std::string printed;
  const Json metadata = collect(&printed);

  EXPECT_EQ(dumps(metadata), dumps(Json{{"project_purpose", "Grows plants. - watering"},
                                        {"claimed_features", {"watering"}},
                                        {"module_purposes", {{"main.py", "Entry point."}}},
                                        {"main_functions", {{{"file", "main.py"}, {"function", "main"}, {"purpose", "Run it."}}}},
                                        {"inputs", Json::array()},
                                        {"outputs", Json::array()}}));
  EXPECT_EQ(printed,
            "Analyzing README\n"
            "  Extracted 1 features from README\n"
            "Analyzing docstrings\n"
            "  Extracted info from 1 module docstrings\n"
            "  Found 1 main function descriptions\n"
            "  Project purpose extracted from README\n");
  EXPECT_TRUE(logged_line("INFO Found README at " + repo_.path() + "/README.md"));
}

TEST_F(SemanticMetadataTest, PurposeFallsBackToTheFirstModuleDocstring) {
  struct Case {
    std::string name;
    std::function<void()> arrange_readme;
    std::string label;
  };
  // The label tells whether a README entry was found, not which text gave the purpose: all three
  // purposes come from app.py, but only the case without an entry is labelled module docstrings. A
  // folder called Readme.md counts as found, though reading it gives the empty summary.
  const std::vector<Case> cases = {
      {"README without prose", [&] { repo_.write("README", "# Title\n![logo](l.png)\n"); }, "README"},
      {"README that is a folder", [&] { fs::create_directories(repo_ / "Readme.md"); }, "README"},
      {"no README", [] {}, "module docstrings"},
  };
  // Only the first paragraph of the docstring is used, with its line break turned into a space, so
  // the last sentence is dropped.
  repo_.write("app.py", "\"\"\"Serves the\nadvice.\n\nMore text.\"\"\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave entries under different names, and one left over would be found by the next
    // case.
    for (const char* name : {"README", "Readme.md"}) fs::remove_all(repo_ / name);
    c.arrange_readme();
    std::string printed;
    EXPECT_EQ(collect(&printed)["project_purpose"], "Purpose from app.py: Serves the advice.");
    EXPECT_TRUE(printed.ends_with("  Project purpose extracted from " + c.label + "\n")) << printed;
  }
}

}  // namespace
}  // namespace ravik::commands
