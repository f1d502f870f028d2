/*
 * Gathers short descriptions from a Python repository's likely entry files by searching their
 * text, without parsing the Python. Candidate paths are collected by file name, cut to a fixed
 * number, and scanned one after another into a single JSON result. An exception in one file costs
 * only the rest of that file, while one raised when listing the repository discards everything and
 * gives the empty result.
 */
#include "ravik/commands/init/docstrings.h"

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "ravik/base/os_error.h"
#include "ravik/base/paths.h"
#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/log.h"
#include "ravik/repository_files.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

// The order is a priority: candidates are grouped by name in this order before the limit cuts
// them. A top-level "__init__.py" and four folders with one each fill all five places, and no
// "main.py" is read.
constexpr std::array<const char*, 6> kKeyFileNames = {"__init__.py", "__main__.py", "main.py",
                                                      "app.py",      "cli.py",      "server.py"};
constexpr std::size_t kMostFilesRead = 5;
constexpr std::size_t kMostFunctionsPerFile = 2;

struct Candidate {
  std::string path;      // full path
  std::string relative;  // to the repository root
};

// Both members are present from the start, so a caller finds them even when nothing was collected.
Json empty_result() { return {{"module_purposes", Json::object()}, {"main_functions", Json::array()}}; }

// The top-level folders that may hold key files, in listing order, unsorted.
std::vector<std::string> searchable_folders(const std::string& repo_path) {
  std::vector<std::string> folders;
  std::error_code error;
  std::filesystem::directory_iterator listing(repo_path, error);
  // The error_code forms do not throw on a failed listing; they end the loop, and the code is
  // checked after it.
  for (; !error && listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    const std::string name = listing->path().filename().string();
    // Passes over folders such as ".git" and "__pycache__".
    if (name.starts_with('.') || name.starts_with('_')) continue;
    if (paths::is_directory(paths::join(repo_path, name))) folders.push_back(name);
  }
  // Tells a listing that broke off from one that ended, so a partial folder list is not returned
  // as complete.
  if (error) raise_os_error(error.value(), repo_path);
  return folders;
}

std::vector<Candidate> key_files(const std::string& repo_path) {
  std::vector<Candidate> candidates;
  for (const char* key_name : kKeyFileNames) {
    // The top-level file comes before those in folders, so it is the last of its name to be lost
    // to the limit.
    if (const std::string top = paths::join(repo_path, key_name); paths::exists(top)) {
      candidates.push_back({top, key_name});
    }
    // Listed afresh for every name, as a folder may come or go in between.
    for (const std::string& folder : searchable_folders(repo_path)) {
      const std::string relative = paths::join(folder, key_name);
      if (const std::string full = paths::join(repo_path, relative); paths::exists(full)) {
        candidates.push_back({full, relative});
      }
    }
  }
  return candidates;
}

// The first paragraph of the module docstring, with its line breaks turned into blanks.
std::optional<std::string> module_purpose(const std::string& content) {
  static const std::string kDouble = R"(""")";
  static const std::string kSingle = "'''";
  const std::string trimmed = text::strip(content);
  // Only blanks may stand before the opening quotes: a file that starts with a comment, an import
  // or a prefixed string gives no purpose.
  if (!trimmed.starts_with(kDouble) && !trimmed.starts_with(kSingle)) return std::nullopt;
  const std::string& marker = content.find(kDouble) != std::string::npos ? kDouble : kSingle;
  const std::size_t start = content.find(marker);
  const std::size_t end = content.find(marker, start + marker.size());
  if (end == std::string::npos) return std::nullopt;
  const std::string docstring = text::strip(content.substr(start + marker.size(), end - start - marker.size()));
  if (docstring.empty()) return std::nullopt;
  // Without an empty line the find gives npos and the whole docstring is kept. "Runs
  // jobs.\nFast.\n\nMore" becomes "Runs jobs. Fast.".
  return text::replace_all(docstring.substr(0, docstring.find("\n\n")), "\n", " ");
}

// Any name holding "main" counts, "domain_check" as much as "main" itself.
bool names_an_entry_point(const std::string& name) {
  return name.starts_with("run_") || name.starts_with("start_") || name.find("main") != std::string::npos;
}

// A "def" with its docstring, or a comment that runs to the end of the text (dot matches
// newline), which hides every function after it.
const Regex& function_pattern() {
  // Group 1 is the function's name, group 2 its docstring and group 3 the text of a comment. A
  // match fills either the first two or the third, so a comment never comes with a name.
  static const Regex pattern(
      R"re(def\s+([a-zA-Z0-9_]+)\s*\(.*?\).*?:\s*(?:(?:'''|""")(.*?)(?:'''|"""))?|(?:\s*#\s*(.*)))re",
      Regex::DOTALL);
  return pattern;
}

std::vector<Json> main_functions(const std::string& content, const std::string& relative) {
  std::vector<Json> found;
  for (const Regex::Match& match : function_pattern().find_all(content)) {
    const std::string docstring = match.group(2).value_or("");
    const std::string comment = match.group(3).value_or("");
    const std::string description = text::strip(!docstring.empty() ? docstring : comment);
    const std::optional<std::string> name = match.group(1);
    // Drops functions without a docstring, whose description is empty, and comment matches, which
    // have no name.
    if (description.empty() || !name || !names_an_entry_point(*name)) continue;
    // Only the first line is kept: for run_jobs with the docstring "Run all jobs.\nStops on
    // error." the purpose is "Run all jobs.".
    found.push_back({{"file", relative},
                     {"function", *name},
                     {"purpose", text::strip(description.substr(0, description.find('\n')))}});
  }
  // The matches are in text order, so the first two entry points of the file stay.
  if (found.size() > kMostFunctionsPerFile) found.resize(kMostFunctionsPerFile);
  return found;
}

// Writes straight into the shared result, so a purpose already stored stays there if the search
// for functions then throws.
void scan_file(const Candidate& candidate, const std::string& repo_path, Json& result) {
  const std::string content = read_repository_file(candidate.path, repo_path);
  if (auto purpose = module_purpose(content)) result["module_purposes"][candidate.relative] = std::move(*purpose);
  for (Json& function : main_functions(content, candidate.relative)) {
    result["main_functions"].push_back(std::move(function));
  }
}

}  // namespace

Json parse_docstrings_for_semantics(const std::string& repo_path) {
  LOGGER->info("Parsing docstrings from key files");
  Json result = empty_result();
  try {
    std::vector<Candidate> candidates = key_files(repo_path);
    // Cut before reading, so a file that fails or says nothing still uses one of the five places.
    if (candidates.size() > kMostFilesRead) candidates.resize(kMostFilesRead);
    for (const Candidate& candidate : candidates) {
      try {
        scan_file(candidate, repo_path, result);
      } catch (const std::exception& error) {
        LOGGER->warning("Error parsing file %s: %s", candidate.path, error);
      }
    }
    console::echo("  Extracted info from " + std::to_string(result["module_purposes"].size()) + " module docstrings");
    console::echo("  Found " + std::to_string(result["main_functions"].size()) + " main function descriptions");
    return result;
  } catch (const std::exception& error) {
    LOGGER->error("Failed to parse docstrings: %s", error);
    console::echo("  Error parsing docstrings: " + console::printable(error.what()), {console::Colour::Yellow});
    // A fresh result, so whatever was gathered before the failure is not returned.
    return empty_result();
  }
}

}  // namespace ravik::commands
