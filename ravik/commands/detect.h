#pragma once
// The detect step: runs the configured call-site detectors over every Python file of a
// repository and gathers the atoms they find.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/atom_detectors/base.h"
#include "ravik/base/json_text.h"
#include "ravik/repository_files.h"

namespace ravik::commands {

using DetectorList = std::vector<std::unique_ptr<atom_detectors::BaseDetector>>;

// The detectors named by class in a comma-separated list (blanks around names ignored), in list
// order. An unknown name raises InvalidValueError naming it and the known ones.
DetectorList make_detectors(std::string_view names);

// What the detectors made of one file.
struct FileDetections {
  std::string file;              // as passed in
  std::vector<Json> detections;  // each detector's maps as it returned them, in detector order
  std::vector<std::string> call_sites;  // each detection's mark (call_site_marks)
  std::string skipped_because;   // why the file was not read; empty when it was
};

// Reads each of `files` (paths relative to `root`, which they may not link out of) and runs
// every detector on its text. A file is skipped when its name is not UTF-8, it is larger than
// `max_bytes`, it cannot be read as text, or memory runs out on it. Files are handled on several
// threads when all the detectors allow it; the results are in the order of `files` whatever
// the threads do.
std::vector<FileDetections> detect_in_files(const std::string& root,
                                            const std::vector<std::string>& files,
                                            const DetectorList& detectors,
                                            std::size_t max_bytes = source_file_byte_limit());

// Runs the detectors of the RAVIK_ATOM_DETECTORS setting over the *.py files of the repository
// (see python_source_files) and returns their detections, each with "file_path", the file's
// path relative to `repo_path`, added after its "call_site" mark: ordered by file, and within a
// file by line. A skipped file is logged ("Skipping %s: %s", a name that is not UTF-8 with its
// bad bytes escaped).
std::vector<Json> detect_atoms(const std::string& repo_path);
std::vector<Json> detect_atoms(const std::string& repo_path, const DetectorList& detectors);
// As above; the skipped files (as "file_path" would name them) and the folders that could not be
// listed (as "<folder>/", logged the same way) are added to `skipped`.
std::vector<Json> detect_atoms(const std::string& repo_path, std::vector<std::string>& skipped);
std::vector<Json> detect_atoms(const std::string& repo_path, const DetectorList& detectors,
                               std::vector<std::string>& skipped);

}  // namespace ravik::commands
