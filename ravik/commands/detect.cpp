#include "ravik/commands/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <atomic>
#include <exception>
#include <new>
#include <numeric>
#include <thread>
#include <utility>

#include "ravik/atom_detectors/local_runtime_finder.h"
#include "ravik/atom_detectors/plain_finder.h"
#include "ravik/base/errors.h"
#include "ravik/base/heartbeat.h"
#include "ravik/base/os_error.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/commands/detect_call_site.h"
#include "ravik/console/console.h"
#include "ravik/configuration.h"
#include "ravik/log.h"
#include "ravik/repository_files.h"

namespace ravik::commands {
namespace {

using atom_detectors::BaseDetector;

const auto LOGGER = log::getLogger("ravik.commands.detect");

constexpr unsigned kMostThreads = 8;

template <class Detector>
std::unique_ptr<BaseDetector> make() {
  return std::make_unique<Detector>();
}

struct KnownDetector {
  std::string_view name;
  std::unique_ptr<BaseDetector> (*create)();
};

constexpr KnownDetector kKnownDetectors[] = {
    {"LocalRuntimeFinder", make<atom_detectors::LocalRuntimeFinder>},
    {"SimpleLLMDetector", make<atom_detectors::SimpleLLMDetector>},
};

std::string known_names() {
  std::vector<std::string> names;
  for (const KnownDetector& known : kKnownDetectors) names.emplace_back(known.name);
  return text::join(names, ", ");
}

// Calls `work(i)` for every index of `order`, taking them in that order, on up to `threads`
// threads. The first error (by index) is raised once every thread has stopped.
template <class Work>
void for_each_index(const std::vector<std::size_t>& order, unsigned threads, const Work& work) {
  std::vector<std::exception_ptr> errors(order.size());
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t k = next++; k < order.size(); k = next++) {
      try {
        work(order[k]);
      } catch (...) {
        errors[order[k]] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(worker);
    worker();
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// The indexes of `paths`, largest file first: a big file taken up last would leave the other
// threads idle while one thread parses it.
std::vector<std::size_t> largest_first(const std::vector<std::string>& paths) {
  std::vector<std::pair<off_t, std::size_t>> sized;
  sized.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    struct stat status {};
    sized.emplace_back(::stat(paths[i].c_str(), &status) == 0 ? status.st_size : 0, i);
  }
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> order;
  order.reserve(sized.size());
  for (const auto& entry : sized) order.push_back(entry.second);
  return order;
}

unsigned thread_count(std::size_t files, const DetectorList& detectors) {
  const bool concurrent = std::all_of(detectors.begin(), detectors.end(),
                                      [](const auto& detector) { return detector->allows_concurrent_calls(); });
  if (!concurrent) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({cores, kMostThreads, std::max<std::size_t>(files, 1)}));
}

// Where a detection sorts within its file; a line number that is not a number sorts first.
double line_key(const Json& detection) {
  const auto line = detection.find("line_number");
  return line != detection.end() && line->is_number() ? line->get<double>() : 0.0;
}

// Each detection's call-site mark, read from the text it was found in, and whether the text
// parsed; a line number that is not a whole number marks line 0, which holds no call. The lines
// of `loose` detections are moved to the calls they name.
CallSiteMarks marks_of(const atom_detectors::SourceFile& file, const std::vector<Json>& detections,
                       const std::vector<bool>& loose) {
  std::vector<int> lines;
  lines.reserve(detections.size());
  for (const Json& detection : detections) {
    const auto line = detection.find("line_number");
    const bool whole = line != detection.end() && line->is_number_integer();
    const std::int64_t number = whole ? line->get<std::int64_t>() : 0;
    lines.push_back(static_cast<int>(std::clamp<std::int64_t>(number, 0, INT32_MAX)));
  }
  return call_site_marks(file, lines, loose);
}

// Gives each detection its mark. A detection of a detector that asks a model (`loose`) is tied
// to the call its line names, and left out where the file holds no call at all: stored at a
// line without one, it would stand for no code.
void place(CallSiteMarks marks, const std::vector<bool>& loose, FileDetections& result) {
  result.parsed = marks.parsed;
  std::vector<Json> placed;
  placed.reserve(marks.marks.size());
  result.call_sites.reserve(marks.marks.size());
  for (std::size_t i = 0; i < marks.marks.size(); ++i) {
    Json& detection = result.detections[i];
    if (loose[i] && marks.parsed) {
      if (marks.lines[i] == 0) {
        LOGGER->warning("Left out a model's answer for %s: the file holds no call", result.file);
        continue;
      }
      if (line_key(detection) != marks.lines[i]) detection["line_number"] = marks.lines[i];
    }
    placed.push_back(std::move(detection));
    result.call_sites.push_back(marks.marks[i].text());
  }
  result.detections = std::move(placed);
}

// Runs the detectors on one file's text and marks what they found. The detectors, the marks and
// later the harvest share one parse of the text.
void look_at(std::string content, const DetectorList& detectors, bool watched,
             FileDetections& result) {
  atom_detectors::SourceFile file(content);
  std::vector<bool> loose;
  for (const auto& detector : detectors) {
    atom_detectors::Look look = detector->look_at_file(file);
    if (!look.failure.empty()) result.failed_detectors.push_back(detector->detector_name);
    for (Json& detection : look.detections) {
      result.detections.push_back(std::move(detection));
      loose.push_back(detector->asks_a_model());
    }
  }
  if (result.detections.empty()) {
    if (watched) result.parsed = parses(file);
    return;
  }
  place(marks_of(file, result.detections, loose), loose, result);
  if (std::optional<python::Tree> tree = file.take_tree()) {
    result.parse = std::make_shared<const HarvestSource>(std::move(content), std::move(*tree));
  }
}

// Whether a file the walk did not list is gone: nothing at its path any more. Anything else
// there (a file in a folder that cannot be read, a link) may still hold its calls.
bool is_gone(const std::string& root, const std::string& file) {
  struct stat status {};
  if (::lstat(paths::join(root, file).c_str(), &status) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

DetectorList make_detectors(std::string_view names) {
  DetectorList detectors;
  for (const std::string& piece : text::split(names, ",")) {
    const std::string name = text::strip(piece);
    if (name.empty()) continue;
    const auto known = std::find_if(std::begin(kKnownDetectors), std::end(kKnownDetectors),
                                    [&](const KnownDetector& candidate) { return candidate.name == name; });
    if (known == std::end(kKnownDetectors)) {
      throw InvalidValueError("Unknown atom detector '" + name +
                              "' in RAVIK_ATOM_DETECTORS; known detectors: " + known_names());
    }
    detectors.push_back(known->create());
  }
  return detectors;
}

std::vector<FileDetections> detect_in_files(const std::string& root,
                                            const std::vector<std::string>& files,
                                            const DetectorList& detectors, std::size_t max_bytes,
                                            const std::set<std::string>& watched) {
  // Without a resolved root, nothing could tell a link out of it from a file in it.
  const std::string real_root = paths::realpath_or_empty(root);
  if (real_root.empty()) raise_os_error(ENOENT, root);
  std::vector<std::string> full_paths;
  full_paths.reserve(files.size());
  for (const std::string& file : files) full_paths.push_back(paths::join(root, file));
  const unsigned threads = thread_count(files.size(), detectors);
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  if (threads > 1) order = largest_first(full_paths);

  for (const auto& detector : detectors) {
    if (detector->asks_a_model()) heartbeat::expect_calls(files.size());
  }
  std::vector<FileDetections> results(files.size());
  for_each_index(order, threads, [&](std::size_t i) {
    FileDetections& result = results[i];
    result.file = files[i];
    // Detections carry the name into JSON text, which cannot hold it.
    if (!text::is_valid_utf8(files[i])) {
      result.skipped_because = "its name is not UTF-8";
      result.skip_cause = "name not UTF-8";
      return;
    }
    try {
      std::string content;
      try {
        content = read_source_text(full_paths[i], real_root, max_bytes);
      } catch (const DecodeError& error) {
        result.skipped_because = error.what();
        result.skip_cause = result.skipped_because.starts_with("'utf-8'")
                                ? "not UTF-8"
                                : "not in the encoding it declares";
        return;
      } catch (const Error& error) {
        result.skipped_because = error.what();
        result.skip_cause = "unreadable";
        return;
      }
      look_at(std::move(content), detectors, watched.count(files[i]) > 0, result);
    } catch (const std::bad_alloc&) {
      // One file too large for memory must not end the run; what was held for it is freed.
      result = FileDetections();
      result.file = files[i];
      result.skipped_because = "out of memory";
      result.skip_cause = "out of memory";
    }
  });
  return results;
}

void Coverage::add(const FileDetections& scanned) {
  Look& look = files_[scanned.file];
  if (!scanned.skipped_because.empty()) {
    look.whole_file = Unexamined::Unread;
  } else if (!scanned.parsed) {
    look.whole_file = Unexamined::Unparsed;
  }
  look.failed_detectors.insert(scanned.failed_detectors.begin(), scanned.failed_detectors.end());
}

void Coverage::add_unlisted(const std::string& file, bool gone) {
  Look& look = files_[file];
  if (!gone) look.whole_file = Unexamined::Unread;
}

std::optional<Unexamined> Coverage::unexamined(const Json& file, const Json& detector) const {
  if (!detector.is_string() || detectors_.count(detector.get<std::string>()) == 0) {
    return Unexamined::DetectorNotRun;
  }
  const auto look = file.is_string() ? files_.find(file.get<std::string>()) : files_.end();
  if (look == files_.end()) return Unexamined::Unread;
  if (look->second.whole_file) return look->second.whole_file;
  if (look->second.failed_detectors.count(detector.get<std::string>()) > 0) {
    return Unexamined::DetectorFailed;
  }
  return std::nullopt;
}

bool Coverage::asks_a_model(const Json& detector) const {
  return detector.is_string() && model_asking_.count(detector.get<std::string>()) > 0;
}

std::vector<Json> detect_atoms(const std::string& repo_path) {
  return detect_atoms(repo_path, std::set<std::string>()).atoms;
}

std::vector<Json> detect_atoms(const std::string& repo_path, const DetectorList& detectors) {
  return detect_atoms(repo_path, detectors, {}).atoms;
}

DetectedAtoms detect_atoms(const std::string& repo_path, const std::set<std::string>& watched) {
  const Json names = configuration().get("RAVIK_ATOM_DETECTORS");
  const std::string listed = names.is_string() ? names.get<std::string>() : python_str(names);
  return detect_atoms(repo_path, make_detectors(listed), watched);
}

DetectedAtoms detect_atoms(const std::string& repo_path, const DetectorList& detectors,
                           const std::set<std::string>& watched) {
  std::set<std::string> names;
  std::set<std::string> model_asking;
  for (const auto& detector : detectors) {
    names.insert(detector->detector_name);
    if (detector->asks_a_model()) model_asking.insert(detector->detector_name);
  }
  DetectedAtoms found{{}, Coverage(std::move(names), std::move(model_asking)), {}, {}};
  // A name that is not UTF-8 shows with its bad bytes escaped, as Python's repr shows them.
  const auto log_skip = [](const std::string& name, const std::string& reason) {
    LOGGER->warning("Skipping %s: %s", text::is_valid_utf8(name) ? name : python_repr(Json(name)), reason);
  };
  // The files of a folder that cannot be listed are not listed either: the lookup of the
  // watched ones below keeps their atoms.
  const SourceFiles sources = python_source_files(repo_path);
  for (const UnreadFolder& unread : sources.unread_folders) log_skip(unread.folder, unread.reason);
  const std::vector<std::string>& files = sources.files;
  for (FileDetections& scanned :
       detect_in_files(repo_path, files, detectors, source_file_byte_limit(), watched)) {
    found.coverage.add(scanned);
    if (scanned.parse) found.parses.push_back(std::move(scanned.parse));
    if (!scanned.skipped_because.empty()) {
      log_skip(scanned.file, scanned.skipped_because);
      ++found.skipped[scanned.skip_cause];
      continue;
    }
    for (std::size_t i = 0; i < scanned.detections.size(); ++i) {
      scanned.detections[i]["call_site"] = scanned.call_sites.at(i);
    }
    std::stable_sort(scanned.detections.begin(), scanned.detections.end(),
                     [](const Json& a, const Json& b) { return line_key(a) < line_key(b); });
    for (Json& detection : scanned.detections) {
      detection["file_path"] = scanned.file;
      found.atoms.push_back(std::move(detection));
    }
  }
  const std::set<std::string> listed(files.begin(), files.end());
  for (const std::string& file : watched) {
    if (listed.count(file) == 0) found.coverage.add_unlisted(file, is_gone(repo_path, file));
  }
  return found;
}

void report_skipped_files(const std::map<std::string, std::size_t>& skipped) {
  std::size_t total = 0;
  std::string causes;
  for (const auto& [cause, count] : skipped) {
    total += count;
    causes += (causes.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
  }
  if (total == 0) return;
  // One cause needs no count of its own.
  if (skipped.size() == 1) causes = skipped.begin()->first;
  const std::optional<std::string> log_file = log::file_path();
  console::warning(std::to_string(total) + (total == 1 ? " file" : " files") + " skipped: " +
                   causes + " (details in " +
                   (log_file ? console::printable(*log_file) : "standard error") + ")");
}

}  // namespace ravik::commands
