// Prints what the local-runtime detector finds in Python files, one JSON line per file:
//   {"file": ..., "detections": [...]}
// For a folder, every *.py below it (as the detect step walks a repository) with "file"
// relative to that folder; for a file, "file" is the path as given. Files are read as the detect
// step reads them. --stable-ids writes every "id" as "ID", so that runs can be compared.
//
// Usage: detect_dump [--stable-ids] PATH...
// Exit status: 0; 1 when a file could not be read (reported on stderr, the others still
// printed); 2 for a usage error.

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ravik/atom_detectors/local_runtime_finder.h"
#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"
#include "ravik/base/paths.h"
#include "ravik/commands/detect.h"
#include "ravik/repository_files.h"

namespace {

using ravik::Json;

class Dumper {
 public:
  explicit Dumper(bool stable_ids) : stable_ids_(stable_ids) {
    detectors_.push_back(std::make_unique<ravik::atom_detectors::LocalRuntimeFinder>());
  }

  void dump_path(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      dump_folder(path);
    } else {
      dump_file(path);
    }
  }

  bool failed() const { return failed_; }

 private:
  void dump_folder(const std::string& folder) {
    const ravik::SourceFiles sources = ravik::python_source_files(folder);
    for (const ravik::UnreadFolder& unread : sources.unread_folders) {
      report(ravik::paths::join(folder, unread.folder), unread.reason);
    }
    for (ravik::commands::FileDetections& scanned :
         ravik::commands::detect_in_files(folder, sources.files, detectors_)) {
      if (scanned.skipped_because.empty()) {
        print(scanned.file, std::move(scanned.detections));
      } else {
        report(ravik::paths::join(folder, scanned.file), scanned.skipped_because);
      }
    }
  }

  void dump_file(const std::string& path) {
    std::string content;
    try {
      content = ravik::read_source_text(path);
    } catch (const ravik::Error& error) {
      report(path, error.what());
      return;
    }
    print(path, detectors_.front()->detect(content));
  }

  void print(const std::string& file, std::vector<Json> found) {
    Json detections = Json::array();
    for (Json& detection : found) {
      if (stable_ids_) detection["id"] = "ID";
      detections.push_back(std::move(detection));
    }
    Json line = Json::object();
    line["file"] = file;
    line["detections"] = std::move(detections);
    std::cout << ravik::dumps(line) << "\n";
  }

  void report(const std::string& path, const std::string& reason) {
    std::cerr << "detect_dump: " << path << ": " << reason << "\n";
    failed_ = true;
  }

  const bool stable_ids_;
  ravik::commands::DetectorList detectors_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  const bool stable_ids = !paths.empty() && paths.front() == "--stable-ids";
  if (stable_ids) paths.erase(paths.begin());
  if (paths.empty()) {
    std::cerr << "usage: detect_dump [--stable-ids] PATH...\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  Dumper dumper(stable_ids);
  try {
    for (const std::string& path : paths) dumper.dump_path(path);
  } catch (const std::exception& error) {
    std::cerr << "detect_dump: " << error.what() << "\n";
    return 1;
  }
  return dumper.failed() ? 1 : 0;
}
