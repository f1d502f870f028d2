// The program is built in layers, and a room may use only its own layer and the ones below:
//   0  base/: cross-cutting helpers
//   1  configuration and the plain records (atom, change_record, clone_folders), the console kit
//      and the Python view
//   2  log and its file, and the repository file reader (they read their settings from the
//      configuration)
//   3  the store (db/), the model layer (llm/) and the placeholder trainer
//   4  the modules that analyse a project: detectors, prompt harvester, trait miner, snippet and
//      source lookups, the sample generator
//   5  fine-tuning (it trains on what the sample generator makes)
//   6  rewiring (it asks the fine-tuning runner for tuned models)
//   7  the commands
//   8  the front end
// An include that points up a layer ties a lower room to a higher one; this test names every such
// include, and every folder or top-level file that has no layer yet, so a new room gets placed
// on purpose.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Keyed by a folder directly below ravik/ ("db/") or by a top-level file's name without its
// extension ("atom").
const std::map<std::string, int> kLayers = {
    {"base/", 0},
    {"atom", 1}, {"change_record", 1}, {"clone_folders", 1}, {"configuration", 1},
    {"console/", 1}, {"python/", 1},
    {"log", 2}, {"log_file", 2}, {"repository_files", 2},
    {"db/", 3}, {"llm/", 3}, {"trainer", 3},
    {"atom_detectors/", 4}, {"prompt_harvester/", 4}, {"sample_forge/", 4},
    {"snippet_tools", 4}, {"source_locator", 4}, {"trait_miner", 4},
    {"finetuning/", 5},
    {"rewire/", 6},
    {"commands/", 7},
    {"cli/", 8},
};

// The room of `path` (relative to the source root, "ravik/..."): its folder below ravik/ with a
// trailing slash, or a top-level file's name without extension.
std::string room_of(const std::string& path) {
  const auto first = path.find('/');
  const auto second = path.find('/', first + 1);
  if (second != std::string::npos) return path.substr(first + 1, second - first);
  const std::string file = path.substr(first + 1);
  return file.substr(0, file.find('.'));
}

std::optional<int> layer_of(const std::string& room) {
  const auto found = kLayers.find(room);
  if (found == kLayers.end()) return std::nullopt;
  return found->second;
}

bool is_cpp_source(const fs::directory_entry& entry) {
  const auto extension = entry.path().extension();
  return entry.is_regular_file() && (extension == ".h" || extension == ".cpp");
}

struct LayerFindings {
  std::vector<std::string> upward;
  std::vector<std::string> unplaced;
};

LayerFindings scan_sources(const fs::path& root) {
  const std::regex include_line(R"re(^\s*#\s*include\s*"(ravik/[^"]+)")re");
  LayerFindings findings;
  for (const auto& entry : fs::recursive_directory_iterator(root / "ravik")) {
    if (!is_cpp_source(entry)) continue;
    const std::string file = fs::relative(entry.path(), root).generic_string();
    const auto from = layer_of(room_of(file));
    if (!from) {
      findings.unplaced.push_back(file);
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, match, include_line)) continue;
      const std::string included = match[1];
      const auto to = layer_of(room_of(included));
      if (!to) {
        findings.unplaced.push_back(included + " (included by " + file + ")");
      } else if (*to > *from) {
        findings.upward.push_back(file + " -> " + included);
      }
    }
  }
  return findings;
}

std::string listing_of(const std::vector<std::string>& lines) {
  std::ostringstream listing;
  for (const auto& line : lines) listing << "\n  " << line;
  return listing.str();
}

fs::path source_root() { return fs::path(RAVIK_FIXTURES_DIR).parent_path().parent_path(); }

// The scan itself, on a small tree: the includes that slipped past an earlier version of this
// test (a store file reaching up to rewiring and to a top-level analysing module) must be named.
TEST(IncludeLayers, ScanNamesUpwardIncludesIntoFoldersAndTopLevelFiles) {
  const fs::path root = fs::temp_directory_path() / ("include_layers_" + std::to_string(::getpid()));
  fs::create_directories(root / "ravik" / "db");
  fs::create_directories(root / "ravik" / "gadgets");
  std::ofstream(root / "ravik" / "db" / "rows.cpp") << "#include \"ravik/rewire/change_applier.h\"\n"
                                                    << "#include \"ravik/trait_miner.h\"\n"
                                                    << "#include \"ravik/base/text.h\"\n"
                                                    << "#include \"ravik/log.h\"\n";
  std::ofstream(root / "ravik" / "gadgets" / "gadget.h") << "\n";
  const LayerFindings findings = scan_sources(root);
  fs::remove_all(root);
  EXPECT_EQ(findings.upward, (std::vector<std::string>{
                                 "ravik/db/rows.cpp -> ravik/rewire/change_applier.h",
                                 "ravik/db/rows.cpp -> ravik/trait_miner.h"}));
  EXPECT_EQ(findings.unplaced, std::vector<std::string>{"ravik/gadgets/gadget.h"});
}

TEST(IncludeLayers, EverySourceHasALayerAndNoIncludePointsUp) {
  const fs::path root = source_root();
  ASSERT_TRUE(fs::exists(root / "ravik" / "cli" / "main.cpp")) << root;
  const LayerFindings findings = scan_sources(root);
  EXPECT_TRUE(findings.unplaced.empty())
      << "sources in a room without a layer:" << listing_of(findings.unplaced);
  EXPECT_TRUE(findings.upward.empty())
      << "includes that point up a layer:" << listing_of(findings.upward);
}

}  // namespace
