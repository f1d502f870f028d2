// The program is built in layers: the cross-cutting helpers at the bottom, the console kit and
// the Python view above them, then the store and the model layer, the modules that analyse and
// change a project, the commands, and the front end on top. An include that points up a layer
// ties a lower room to a higher one; this test names every such include.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Folders below ravik/ by height. Everything not listed (the analysing modules and the files at
// the top of ravik/) sits in the middle: above the store and the model layer, below the commands.
const std::map<std::string, int> kLayers = {
    {"base", 0}, {"console", 1}, {"python", 1}, {"db", 2}, {"llm", 2}, {"commands", 4}, {"cli", 5},
};
constexpr int kMiddle = 3;

// The folder directly below ravik/ that holds `path` (relative to the source root), or "" for a
// file at the top of ravik/.
std::string folder_of(const std::string& path) {
  const auto first = path.find('/');
  const auto second = path.find('/', first + 1);
  return second == std::string::npos ? "" : path.substr(first + 1, second - first - 1);
}

int height_of_includer(const std::string& folder) {
  const auto found = kLayers.find(folder);
  return found == kLayers.end() ? kMiddle : found->second;
}

TEST(IncludeLayers, NoIncludePointsUpALayer) {
  const fs::path root = fs::path(RAVIK_FIXTURES_DIR).parent_path().parent_path();
  ASSERT_TRUE(fs::exists(root / "ravik" / "cli" / "main.cpp")) << root;
  const std::regex include_line(R"re(^#include "(ravik/[^"]+)")re");
  std::vector<std::string> upward;
  for (const auto& entry : fs::recursive_directory_iterator(root / "ravik")) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    const std::string file = fs::relative(entry.path(), root).generic_string();
    const int from = height_of_includer(folder_of(file));
    std::ifstream in(entry.path());
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, match, include_line)) continue;
      const std::string included = match[1];
      const auto to = kLayers.find(folder_of(included));
      if (to != kLayers.end() && to->second > from) upward.push_back(file + " -> " + included);
    }
  }
  std::ostringstream listing;
  for (const auto& arrow : upward) listing << "\n  " << arrow;
  EXPECT_TRUE(upward.empty()) << "includes that point up a layer:" << listing.str();
}

}  // namespace
