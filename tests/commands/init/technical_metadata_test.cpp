#include "ravik/commands/init/technical_metadata.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/commands/init/fixture.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using init_testing::output_of;

class TechnicalMetadataTest : public db::store_testing::StoreTest {
 protected:
  Json collect(std::string* printed = nullptr) {
    Json metadata;
    const std::string output = output_of([&] { metadata = collect_technical_metadata(repo_.path()); });
    if (printed != nullptr) *printed = output;
    return metadata;
  }

  testing_support::ScratchDir repo_;
};

TEST_F(TechnicalMetadataTest, RootFilesTellLanguagesDependenciesAndEntryPoints) {
  const std::string placeholder = R"({"python": ["Placeholder: dependencies from pyproject.toml"]})";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing known", {{"notes.txt", "x"}},
       R"({"languages": [], "dependencies": {}, "frameworks": [], "entry_points": []})"},
      {"only setup.py", {{"setup.py", ""}},
       R"({"languages": ["python"], "dependencies": {}, "frameworks": [], "entry_points": []})"},
      {"only pyproject.toml", {{"pyproject.toml", "[project]\n"}},
       R"({"languages": ["python"], "dependencies": )" + placeholder + R"(, "frameworks": [], "entry_points": []})"},
      {"requirement lines replace the placeholder",
       {{"pyproject.toml", ""}, {"requirements.txt", "alpha>=2.0\n\n  # pinned\nbeta==1.26  # maths\n-r dev.txt\n"}},
       R"({"languages": ["python"], "dependencies": {"python": ["alpha>=2.0", "beta==1.26  # maths", "-r dev.txt"]}, )"
       R"("frameworks": [], "entry_points": []})"},
      {"comments only still replace it", {{"pyproject.toml", ""}, {"requirements.txt", "# none\r\n\r\n"}},
       R"({"languages": ["python"], "dependencies": {"python": []}, "frameworks": [], "entry_points": []})"},
      {"a UTF-8 byte-order mark is no whitespace", {{"requirements.txt", "\xEF\xBB\xBF# first\nalpha\n"}},
       R"({"languages": ["python"], "dependencies": {"python": ["\ufeff# first", "alpha"]}, "frameworks": [], )"
       R"("entry_points": []})"},
      {"entry points in their fixed order, at the root only",
       {{"server.py", ""}, {"main.py", ""}, {"sub/app.py", ""}, {"environment.yml", ""}},
       R"({"languages": ["python"], "dependencies": {}, "frameworks": [], "entry_points": ["main.py", "server.py"]})"},
      {"a folder of an entry-point name counts", {{"app.py/inner.py", ""}},
       R"({"languages": [], "dependencies": {}, "frameworks": [], "entry_points": ["app.py"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir fresh;
    for (const auto& [path, content] : c.files) fresh.write(path, content);
    Json metadata;
    output_of([&] { metadata = collect_technical_metadata(fresh.path()); });
    EXPECT_EQ(dumps(metadata), c.expected);
  }
}

TEST_F(TechnicalMetadataTest, ReportsEachStepOnTheConsoleAndInTheLog) {
  repo_.write("pyproject.toml", "");
  repo_.write("requirements.txt", "alpha\n");
  std::string printed;
  collect(&printed);

  EXPECT_EQ(printed,
            "Detecting technical metadata\n"
            "  Extracting dependencies and configuration from pyproject.toml\n"
            "  Scanning for package.json, Cargo.toml, and other dependency files\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Collecting technical metadata from " + repo_.path(),
                                                "INFO Found pyproject.toml at " + repo_.path() + "/pyproject.toml",
                                                "INFO Parsing pyproject.toml for dependencies",
                                                "INFO Found requirements.txt at " + repo_.path() + "/requirements.txt",
                                                "INFO Parsing additional dependency files",
                                                "INFO Technical metadata collection complete"}));
}

TEST_F(TechnicalMetadataTest, ARequirementsFileThatCannotBeReadLeavesTheDependenciesAsTheyStood) {
  testing_support::ScratchDir outside;
  const std::string secret = outside.write("requirements.txt", "private-package\n");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> arrange;  // makes requirements.txt at the path
  };
  const std::vector<Case> cases = {
      {"UTF-16 with a byte-order mark",
       [&](const std::string&) { repo_.write("requirements.txt", std::string("\xFF\xFE" "a\0\n\0", 6)); }},
      {"a folder", [](const std::string& path) { fs::create_directory(path); }},
      {"a link out of the repository", [&](const std::string& path) { fs::create_symlink(secret, path); }},
      {"a FIFO, which is never opened", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  repo_.write("pyproject.toml", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_ / "requirements.txt");
    c.arrange(repo_ / "requirements.txt");
    capture_.clear();
    EXPECT_EQ(collect()["dependencies"], Json({{"python", {"Placeholder: dependencies from pyproject.toml"}}}));
    const std::vector<std::string> warnings = capture_.messages(log::Level::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to parse requirements.txt: ")) << warnings[0];
  }
}

TEST_F(TechnicalMetadataTest, APathThatIsNoFolderGivesFourEmptyValues) {
  Json metadata;
  const std::string printed = output_of([&] { metadata = collect_technical_metadata(repo_ / "missing"); });
  EXPECT_EQ(dumps(metadata), R"({"languages": [], "dependencies": {}, "frameworks": [], "entry_points": []})");
  EXPECT_EQ(printed,
            "Detecting technical metadata\n"
            "  Scanning for package.json, Cargo.toml, and other dependency files\n");
}

}  // namespace
}  // namespace ravik::commands
