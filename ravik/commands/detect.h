#pragma once
// The detect step: runs the configured call-site detectors over every Python file of a
// repository and gathers the atoms they find.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/atom_detectors/base.h"
#include "ravik/base/json_text.h"
#include "ravik/prompt_harvester/prompt_harvester.h"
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
  std::vector<std::string> call_sites;  // each detection's mark in text form (call_site_marks)
  std::string skipped_because;   // why the file was not read; empty when it was
  std::string skip_cause;        // the same in a few words ("not UTF-8"), for a count by cause
  // Whether its text parsed as Python: known for a read file with detections or one `watched`.
  bool parsed = false;
  // The detectors whose look at the file failed part-way (BaseDetector::look), by name.
  std::vector<std::string> failed_detectors;
  // The text and its parse, kept for a file with detections whose text parsed, so that the
  // harvest of its atoms need not parse it again.
  std::shared_ptr<const HarvestSource> parse;
};

// Reads each of `files` (paths relative to `root`, which they may not link out of) and runs
// every detector on its text. A file is skipped when its name is not UTF-8, it is larger than
// `max_bytes`, it cannot be read as text, or memory runs out on it. Files are handled on several
// threads when all the detectors allow it; the results are in the order of `files` whatever
// the threads do. Whether a file parses is found out for the files with detections and those
// in `watched`.
std::vector<FileDetections> detect_in_files(const std::string& root,
                                            const std::vector<std::string>& files,
                                            const DetectorList& detectors,
                                            std::size_t max_bytes = source_file_byte_limit(),
                                            const std::set<std::string>& watched = {});

// Why the detect step could not judge a stored atom, whose call it may have missed.
enum class Unexamined {
  Unread,          // its file is there but was not read (unreadable, too large, not listed)
  Unparsed,        // its file does not parse as Python
  DetectorFailed,  // its detector's look at its file was incomplete (a model not reached)
  DetectorNotRun,  // its detector is not among those of this run
};

// How completely the detect step looked at the files of a repository.
class Coverage {
 public:
  // `detectors`: the names of those that ran; `model_asking`: those of them that ask a model.
  explicit Coverage(std::set<std::string> detectors, std::set<std::string> model_asking = {})
      : detectors_(std::move(detectors)), model_asking_(std::move(model_asking)) {}
  // A file the walk listed, as the detectors left it.
  void add(const FileDetections& scanned);
  // A file the walk did not list: gone from the repository, or there but not read.
  void add_unlisted(const std::string& file, bool gone);

  // Why the calls of `detector` in `file` (an atom's stored values) were not fully looked for
  // in this run; nullopt when they were: the file was read and parsed, or is no longer in the
  // repository, and the detector ran on it without failing.
  std::optional<Unexamined> unexamined(const Json& file, const Json& detector) const;
  // Whether `detector` (a stored or detected value) names a detector of this run that asks a
  // model where the calls are, rather than reading them from the code.
  bool asks_a_model(const Json& detector) const;

 private:
  struct Look {
    std::optional<Unexamined> whole_file;  // why no detector could judge the file
    std::set<std::string> failed_detectors;
  };
  std::set<std::string> detectors_;  // the names of those that ran
  std::set<std::string> model_asking_;
  std::map<std::string, Look> files_;
};

struct DetectedAtoms {
  std::vector<Json> atoms;
  Coverage coverage;
  // The parses of the files with detections (FileDetections::parse), for the harvest.
  std::vector<std::shared_ptr<const HarvestSource>> parses;
  std::map<std::string, std::size_t> skipped;  // files not read, counted by skip_cause
};

// One warning line that counts the files not read, with their causes and where the log names
// them ("2 files skipped: not UTF-8 (details in /w/logs/ravik.log)"); nothing when none was.
void report_skipped_files(const std::map<std::string, std::size_t>& skipped);

// Runs the detectors of the RAVIK_ATOM_DETECTORS setting over the *.py files of the repository
// (see python_source_files) and returns their detections, each with "file_path", the file's
// path relative to `repo_path`, added after its "call_site" mark: ordered by file, and within a
// file by line. A skipped file is logged ("Skipping %s: %s", a name that is not UTF-8 with its
// bad bytes escaped).
std::vector<Json> detect_atoms(const std::string& repo_path);
std::vector<Json> detect_atoms(const std::string& repo_path, const DetectorList& detectors);
// As above, with how completely each file was looked at. The `watched` files (those that hold
// stored atoms) are parsed even without detections, and those that the walk did not list are
// looked up: gone, or there but not read.
DetectedAtoms detect_atoms(const std::string& repo_path, const std::set<std::string>& watched);
DetectedAtoms detect_atoms(const std::string& repo_path, const DetectorList& detectors,
                           const std::set<std::string>& watched);

}  // namespace ravik::commands
