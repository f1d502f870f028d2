// Prints what the local-runtime detector finds in Python files, one JSON line per file:
//   {"file": ..., "detections": [...]}
// For a folder, every *.py below it (as the detect step walks a repository) with "file"
// relative to that folder; for a file, "file" is the path as given. Files are read as the detect
// step reads them. --stable-ids writes every "id" as "ID", so that runs can be compared;
// --marks adds each detection's call-site mark as "call_site", as the detect step does.
//
// Usage: detect_dump [--stable-ids] [--marks] PATH...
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
#include "ravik/commands/detect_call_site.h"
#include "ravik/repository_files.h"

namespace {

using ravik::Json;

class Dumper {
 public:
  Dumper(bool stable_ids, bool marks) : stable_ids_(stable_ids), marks_(marks) {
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
        print(scanned.file, std::move(scanned.detections), scanned.call_sites);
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
    std::vector<Json> found = detectors_.front()->detect(content);
    std::vector<std::string> marks;
    if (marks_) {
      std::vector<int> lines;
      for (const Json& detection : found) lines.push_back(detection.value("line_number", 0));
      for (const auto& mark : ravik::commands::call_site_marks(content, lines).marks)
        marks.push_back(mark.text());
    }
    print(path, std::move(found), marks);
  }

  // `marks` holds each detection's mark, or nothing when the marks were not made.
  void print(const std::string& file, std::vector<Json> found,
             const std::vector<std::string>& marks) {
    Json detections = Json::array();
    for (std::size_t i = 0; i < found.size(); ++i) {
      Json& detection = found[i];
      if (stable_ids_) detection["id"] = "ID";
      if (marks_ && i < marks.size()) detection["call_site"] = marks[i];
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
  const bool marks_;
  ravik::commands::DetectorList detectors_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  bool stable_ids = false;
  bool marks = false;
  while (!paths.empty() && (paths.front() == "--stable-ids" || paths.front() == "--marks")) {
    (paths.front() == "--marks" ? marks : stable_ids) = true;
    paths.erase(paths.begin());
  }
  if (paths.empty()) {
    std::cerr << "usage: detect_dump [--stable-ids] [--marks] PATH...\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  Dumper dumper(stable_ids, marks);
  try {
    for (const std::string& path : paths) dumper.dump_path(path);
  } catch (const std::exception& error) {
    std::cerr << "detect_dump: " << error.what() << "\n";
    return 1;
  }
  return dumper.failed() ? 1 : 0;
}
