#include "ravik/commands/init/workload.h"

#include <filesystem>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/commands/init/target.h"

namespace ravik::commands {
namespace {

constexpr int kCloneTime = 30;
constexpr int kTimePerPythonFile = 2;

struct FileCount {
  int total = 0;
  int python = 0;
};

// Every entry that is no folder counts as a file (links to files, broken links and special files
// included); links to folders are not entered, and folders that cannot be read are passed over.
void count_files(const std::filesystem::path& folder, FileCount& count) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    if (entry->is_directory(ignored)) {
      if (!entry->is_symlink(ignored)) count_files(entry->path(), count);
      continue;
    }
    ++count.total;
    if (entry->path().filename().string().ends_with(".py")) ++count.python;
  }
}

}  // namespace

Json estimate_workload(const std::string& target) {
  Json workload = {{"total_files", 0}, {"python_files", 0}, {"estimated_time", 0}, {"steps", Json::array()}};
  if (is_url_target(target)) {
    workload["steps"].push_back("Clone repository");
    workload["estimated_time"] = kCloneTime;
  } else if (!paths::exists(target)) {
    throw CommandError("Local path does not exist: " + target);
  } else if (!paths::is_directory(target)) {
    throw CommandError("Path is not a directory: " + target);
  }

  FileCount files;
  count_files(target, files);
  workload["total_files"] = files.total;
  workload["python_files"] = files.python;
  for (const char* step : {"Initialize database", "Collect metadata", "Detect LLM usage", "Extract templates",
                           "Build relationships", "Save results"}) {
    workload["steps"].push_back(step);
  }
  workload["estimated_time"] = workload["estimated_time"].get<int>() + kTimePerPythonFile * files.python;
  return workload;
}

}  // namespace ravik::commands
