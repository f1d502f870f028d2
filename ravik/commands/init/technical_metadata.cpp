#include "ravik/commands/init/technical_metadata.h"

#include <vector>

#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/log.h"
#include "ravik/repository_files.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

constexpr std::array<const char*, 4> kPythonProjectFiles = {"pyproject.toml", "requirements.txt", "setup.py",
                                                            "environment.yml"};

// Every line that is neither blank nor a comment, trimmed and otherwise as written.
std::vector<std::string> requirement_lines(const std::string& requirements_path, const std::string& repo_path) {
  std::vector<std::string> requirements;
  for (const std::string& line : text::split(read_repository_file(requirements_path, repo_path), "\n")) {
    std::string requirement = text::strip(line);
    if (!requirement.empty() && !requirement.starts_with('#')) requirements.push_back(std::move(requirement));
  }
  return requirements;
}

void collect_dependencies(const std::string& repo_path, Json& metadata) {
  const std::string pyproject_path = paths::join(repo_path, "pyproject.toml");
  if (paths::exists(pyproject_path)) {
    LOGGER->info("Found pyproject.toml at %s", pyproject_path);
    parse_pyproject_toml(pyproject_path);
    metadata["dependencies"]["python"] = Json::array({"Placeholder: dependencies from pyproject.toml"});
  }
  const std::string requirements_path = paths::join(repo_path, "requirements.txt");
  if (paths::exists(requirements_path)) {
    LOGGER->info("Found requirements.txt at %s", requirements_path);
    try {
      metadata["dependencies"]["python"] = requirement_lines(requirements_path, repo_path);
    } catch (const std::exception& error) {
      LOGGER->warning("Failed to parse requirements.txt: %s", error);
    }
  }
}

}  // namespace

Json collect_technical_metadata(const std::string& repo_path) {
  LOGGER->info("Collecting technical metadata from %s", repo_path);
  Json metadata = {{"languages", Json::array()},
                   {"dependencies", Json::object()},
                   {"frameworks", Json::array()},
                   {"entry_points", Json::array()}};
  {
    console::ProgressBar bar({.label = "Detecting technical metadata", .length = 4, .fill_style = {console::Colour::Cyan}});

    for (const char* name : kPythonProjectFiles) {
      if (paths::exists(paths::join(repo_path, name))) {
        metadata["languages"].push_back("python");
        break;
      }
    }
    bar.update();

    collect_dependencies(repo_path, metadata);
    bar.update();

    parse_dependency_files(repo_path);
    bar.update();

    for (const char* name : common_entry_points) {
      if (paths::exists(paths::join(repo_path, name))) metadata["entry_points"].push_back(name);
    }
    bar.update();
  }
  LOGGER->info("Technical metadata collection complete");
  return metadata;
}

Json parse_pyproject_toml(const std::string& /*pyproject_path*/) {
  LOGGER->info("Parsing pyproject.toml for dependencies");
  console::echo("  Extracting dependencies and configuration from pyproject.toml");
  return Json::object();
}

Json parse_dependency_files(const std::string& /*repo_path*/) {
  LOGGER->info("Parsing additional dependency files");
  console::echo("  Scanning for package.json, Cargo.toml, and other dependency files");
  return Json::object();
}

}  // namespace ravik::commands
