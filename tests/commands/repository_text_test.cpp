// Text that comes from an analysed repository (file names, paths, model names) reaches the
// terminal with its control characters escaped: a file name can neither command the terminal
// nor break a table. JSON output keeps it exact.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/base/text.h"

#include "ravik/commands/harvest_prompts.h"
#include "ravik/commands/mine_traits.h"
#include "ravik/commands/rm.h"
#include "ravik/commands/roster.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

// Sets the terminal's title, then turns the text red.
const std::string kHostileName = "\x1b]0;owned\x07\x1b[31mplant.py";
const std::string kHostileShown = "\\x1b]0;owned\\x07\\x1b[31mplant.py";

class RepositoryTextTest : public db::store_testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const Json atoms = {{{"id", "a1"}, {"provider", "ollama"}, {"file_path", kHostileName}, {"line_number", 3},
                         {"detector", "ast"}, {"model", "llama\x1b[2J"}},
                        {{"id", "a2"}, {"provider", "ollama"}, {"file_path", "two\nlines.py"}, {"line_number", 4},
                         {"detector", "ast"}, {"model", nullptr}}};
    project_id_ = db::save_project({{"repo_path", repo_}, {"timestamp", 1.0}, {"atoms", atoms}});
  }

  static std::string output_of(const std::function<void()>& call) {
    ravik::testing::OutputCapture output;
    call();
    return output.text();
  }

  static bool raw_control_characters_in(const std::string& printed) {
    return printed.find_first_of("\x1b\x07") != std::string::npos;
  }

  const std::string repo_ = scratch_ / "repo\x1b[1m";
  std::int64_t project_id_ = 0;
};

TEST_F(RepositoryTextTest, RosterTableShowsEveryNameOnItsOwnRow) {
  const std::string printed = output_of([] { roster(std::nullopt, {}, {}, {}, "table", {}, "id"); });

  EXPECT_FALSE(raw_control_characters_in(printed)) << printed;
  EXPECT_NE(printed.find("| " + kHostileShown + " "), std::string::npos) << printed;
  EXPECT_NE(printed.find("| two\\nlines.py "), std::string::npos) << printed;
  EXPECT_NE(printed.find("| llama\\x1b[2J "), std::string::npos) << printed;
  // Every line of the atoms table is a row or a rule: no name broke a row.
  for (const std::string& line : text::split(printed.substr(0, printed.find("📊")), "\n")) {
    if (line.empty() || line == "🧬 Atoms") continue;
    EXPECT_TRUE(line.front() == '|' || line.front() == '+') << "broken row: " << line;
  }
}

TEST_F(RepositoryTextTest, RosterJsonKeepsTheNamesExact) {
  const std::string printed = output_of([] { roster(std::nullopt, {}, {}, {}, "json", {}, "id"); });

  const Json listing = loads(printed);
  EXPECT_EQ(listing[0]["file_path"], kHostileName);
  EXPECT_EQ(listing[1]["file_path"], "two\nlines.py");
  EXPECT_FALSE(raw_control_characters_in(printed)) << printed;  // JSON escapes them itself
}

TEST_F(RepositoryTextTest, PlainLinesShowTheNamesEscaped) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string expected_line;
  };
  const std::string repo_shown = scratch_ / "repo\\x1b[1m";
  const std::vector<Case> cases = {
      {"harvest-prompts", [this] { harvest_prompts(project_id_); }, "📁 Repository: " + repo_shown},
      {"mine-traits", [this] { mine_traits(project_id_); }, "📁 Repository: " + repo_shown},
      // Last, as they take the atoms away.
      {"rm --atom", [] { remove_atom("a1", true); }, "  File: " + kHostileShown + ":3"},
      {"rm --atom, a newline in the name", [] { remove_atom("a2", true); }, "  File: two\\nlines.py:4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string printed = output_of(c.call);
    EXPECT_FALSE(raw_control_characters_in(printed)) << printed;
    EXPECT_NE(printed.find(c.expected_line + "\n"), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace ravik::commands
