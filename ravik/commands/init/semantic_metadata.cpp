/*
 * Builds a prose summary of a repository by line-based rules, without a Markdown parser. The first
 * README variant found is split into trimmed lines, from which one pass takes the purpose and
 * another the claimed features. Docstring results are then merged into the same JSON object. The
 * purpose is settled last, because its fallbacks need to know what both sources gave.
 */
#include "ravik/commands/init/semantic_metadata.h"

#include <array>
#include <optional>
#include <vector>

#include "ravik/base/json_members.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/commands/init/docstrings.h"
#include "ravik/console/console.h"
#include "ravik/log.h"
#include "ravik/repository_files.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

// Order is priority: find_readme stops at the first name that exists, so with both README.md and
// README.rst present only README.md is read.
constexpr std::array<const char*, 6> kReadmeVariants = {"README.md",  "Readme.md",  "readme.md",
                                                        "README.rst", "README.txt", "README"};
// Compared as prefixes of a lowercased line, so entries must be lowercase. "## Features and usage"
// matches "## feature", while "### Features" matches none, as its third character is '#' and not a
// space.
constexpr std::array<const char*, 6> kFeatureHeadings = {"# feature",      "## feature", "# capabilities",
                                                         "## capabilities", "# what",     "## what"};
// Counts raw lines, skipped ones included: a README that opens with twenty headings, badges and
// blank lines yields no purpose.
constexpr std::size_t kPurposeWindow = 20;
constexpr std::size_t kMostPurposeLines = 3;
constexpr std::size_t kMostFeatures = 10;

// Gives the README summary its full set of keys up front, so an empty or failed README has the
// same shape as one that was read.
Json empty_summary() {
  return {{"project_purpose", ""}, {"inputs", Json::array()}, {"outputs", Json::array()},
          {"claimed_features", Json::array()}};
}

// Tests only that the path exists. Whether it can be read shows later, in
// extract_semantic_info_from_readme, and a failure there does not lead to trying the next variant.
std::optional<std::string> find_readme(const std::string& repo_path) {
  for (const char* name : kReadmeVariants) {
    if (std::string path = paths::join(repo_path, name); paths::exists(path)) return path;
  }
  return std::nullopt;
}

bool is_feature_heading(const std::string& line) {
  const std::string lowered = text::lower(line);
  for (const char* heading : kFeatureHeadings) {
    if (lowered.starts_with(heading)) return true;
  }
  return false;
}

// The text of a "- ", "* " or "+ " item of a trimmed line.
std::optional<std::string> bullet_text(const std::string& line) {
  // The size test comes first because it guards line[1]. The space is required, so "---" and
  // "**bold**" are not items, nor is a lone "-".
  if (line.size() < 2 || line[1] != ' ' || (line[0] != '-' && line[0] != '*' && line[0] != '+')) return std::nullopt;
  return text::strip(std::string_view(line).substr(2));
}

std::string purpose_from(const std::vector<std::string>& lines) {
  std::vector<std::string> description;
  for (std::size_t i = 0; i < lines.size() && i < kPurposeWindow; ++i) {
    const std::string line = text::strip(lines[i]);
    // Blank lines, headings and lines with an image or badge are no prose. They are skipped rather
    // than ending the search, so the lines joined need not be adjacent: a title, a badge, "Runs
    // jobs.", a blank and "Fast." give "Runs jobs. Fast."
    if (line.empty() || line.starts_with('#') || line.find("![") != std::string::npos ||
        line.find("[!") != std::string::npos) {
      continue;
    }
    description.push_back(line);
    if (description.size() == kMostPurposeLines) break;
  }
  return text::join(description, " ");
}

// The bullets of every feature section; an empty line closes a section once a feature is known.
std::vector<std::string> section_features(const std::vector<std::string>& lines) {
  std::vector<std::string> features;
  bool in_feature_list = false;
  for (const std::string& raw : lines) {
    const std::string line = text::strip(raw);
    // Tested before the general '#' case below, so a feature heading that follows another section
    // opens a new one instead of closing the list.
    if (is_feature_heading(line)) {
      in_feature_list = true;
    } else if (!in_feature_list) {
      continue;
    } else if (auto bullet = bullet_text(line)) {
      features.push_back(std::move(*bullet));
    } else if (line.starts_with('#') || (line.empty() && !features.empty())) {
      // A blank between the first feature heading and its first bullet leaves the section open.
      // With "# Features", "", "- a", "", "- b" the second blank closes it, so only "a" is taken.
      // Plain text lines change nothing.
      in_feature_list = false;
    }
  }
  return features;
}

// Without feature sections: every bullet of the file that reads like a sentence, not a link.
std::vector<std::string> plausible_bullets(const std::vector<std::string>& lines) {
  std::vector<std::string> features;
  for (const std::string& raw : lines) {
    const auto bullet = bullet_text(text::strip(raw));
    if (!bullet) continue;
    const std::size_t length = text::length(*bullet);
    // Both bounds are exclusive, so lengths 11 to 199 pass.
    if (length > 10 && length < 200 && !bullet->starts_with('[') && !bullet->starts_with("![") &&
        !bullet->starts_with("http")) {
      features.push_back(*bullet);
    }
  }
  return features;
}

}  // namespace

Json extract_semantic_info_from_readme(const std::string& readme_path) {
  LOGGER->info("Extracting semantic information from README.md");
  try {
    // The README lies in the repository's root folder.
    const std::string content = read_repository_file(readme_path, paths::dirname(readme_path));
    Json info = empty_summary();
    if (text::strip(content).empty()) {
      LOGGER->warning("README file is empty");
      return info;
    }
    const std::vector<std::string> lines = text::split(content, "\n");
    info["project_purpose"] = purpose_from(lines);
    std::vector<std::string> features = section_features(lines);
    // The fallback runs when the sections gave no bullet at all, which includes a feature heading
    // followed only by prose.
    if (features.empty()) features = plausible_bullets(lines);
    // Cut before the count is echoed, so the number shown is the number kept.
    if (features.size() > kMostFeatures) features.resize(kMostFeatures);
    info["claimed_features"] = features;
    console::echo("  Extracted " + std::to_string(features.size()) + " features from README");
    return info;
  } catch (const std::exception& error) {
    LOGGER->error("Failed to extract semantic info from README: %s", error);
    console::echo("  Error extracting README data: " + console::printable(error.what()), {console::Colour::Yellow});
    // A fresh summary is returned, so nothing half filled before the error reaches the caller.
    return empty_summary();
  }
}

Json collect_semantic_metadata(const std::string& target_repo_path) {
  LOGGER->info("Collecting semantic metadata from %s", target_repo_path);
  Json metadata = {{"project_purpose", ""},          {"claimed_features", Json::array()},
                   {"module_purposes", Json::object()}, {"main_functions", Json::array()},
                   {"inputs", Json::array()},          {"outputs", Json::array()}};

  const std::optional<std::string> readme = find_readme(target_repo_path);
  if (readme) {
    LOGGER->info("Found README at %s", *readme);
    console::ProgressBar bar({.label = "Analyzing README", .length = 1, .show_percent = false,
                          .fill_style = {console::Colour::Cyan}});
    // A failed read comes back as an empty summary, not as an exception, so the purpose stays ""
    // and the fallbacks below take over.
    const Json readme_info = extract_semantic_info_from_readme(*readme);
    metadata["project_purpose"] = member_or(readme_info, "project_purpose", "");
    metadata["claimed_features"] = member_or(readme_info, "claimed_features", Json::array());
    metadata["inputs"] = member_or(readme_info, "inputs", Json::array());
    metadata["outputs"] = member_or(readme_info, "outputs", Json::array());
    bar.update();
  } else {
    LOGGER->warning("No README file found in %s", target_repo_path);
    console::echo("  No README file found", {console::Colour::Yellow});
  }

  {
    // The enclosing braces end this bar's life before the closing lines are echoed.
    console::ProgressBar bar({.label = "Analyzing docstrings", .length = 1, .show_percent = false,
                          .fill_style = {console::Colour::Cyan}});
    const Json docstring_info = parse_docstrings_for_semantics(target_repo_path);
    metadata["module_purposes"] = member_or(docstring_info, "module_purposes", Json::object());
    metadata["main_functions"] = member_or(docstring_info, "main_functions", Json::array());
    bar.update();
  }

  // Copied so that the iterator taken below does not point into metadata while its project_purpose
  // is being assigned.
  const Json module_purposes = metadata["module_purposes"];
  if (!truthy(metadata["project_purpose"]) && !module_purposes.empty()) {
    const auto first_module = module_purposes.begin();
    // A module key "app.py" with the text "Runs jobs" becomes "Purpose from app.py: Runs jobs".
    metadata["project_purpose"] = "Purpose from " + first_module.key() + ": " + first_module->get<std::string>();
  }
  if (!truthy(metadata["project_purpose"])) {
    // For "/work/shop" this takes "shop". Without a slash rfind gives npos, and npos + 1 wraps to
    // 0, so the whole path is used as the name.
    metadata["project_purpose"] = "A project named " + target_repo_path.substr(target_repo_path.rfind('/') + 1);
  }

  const char* purpose_source = readme ? "README" : !module_purposes.empty() ? "module docstrings" : "generated";
  console::echo(std::string("  Project purpose extracted from ") + purpose_source);
  LOGGER->info("Semantic metadata collection complete");
  return metadata;
}

}  // namespace ravik::commands
