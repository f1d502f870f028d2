/*
 * Runs call detection over a fixture repository and over scratch folders, and checks which atoms
 * come back, in what order, and which files are skipped with what reason. A folder is listed, each
 * file is read and given to the detectors, and their finds are merged by file and line into atoms
 * with a path relative to the repository. The fixture records log lines during each test, since a
 * skipped file shows up as a warning and not as an error. The last tests start the separate dump
 * program and compare its output, error text and exit code.
 */
#include "ravik/commands/detect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <sstream>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "ravik/base/regex.h"
#include "ravik/log.h"
#include "tests/atom_detectors/detection_model.h"
#include "tests/atom_detectors/fifo_guard.h"
#include "tests/llm/scratch_log.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unreadable_folder.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

const std::string kFixtureRepo = std::string(RAVIK_FIXTURES_DIR) + "/detectors/repo";

// Each atom as [file_path, line_number, pattern_type (or "-"), model].
Json compact(const std::vector<Json>& atoms) {
  Json out = Json::array();
  for (const Json& a : atoms) {
    // Finds of the model-based detector carry no pattern_type and show as "-", so both kinds of
    // atom fit one compact form.
    out.push_back(Json::array({a["file_path"], a["line_number"], a.value("pattern_type", "-"), a["model"]}));
  }
  return out;
}

std::string post_line(int line) {
  return std::string(static_cast<std::size_t>(line - 1), '\n') + "requests.post('http://h:11434/api/chat')\n";
}

// Collects the log for one test. The capture is declared after the log folder, so it is created
// later and destroyed first.
class DetectAtomsTest : public ::testing::Test {
 protected:
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      // The filter takes this one logger at exactly the warning level, so lines of other parts of
      // the program can't upset the exact lists compared below.
      if (record.logger == "ravik.commands.detect" && record.level == log::Level::Warning)
        out.push_back(record.message);
    }
    return out;
  }

  ravik::testing::ScratchLog log_folder;
  log::CaptureSink capture;
};

TEST_F(DetectAtomsTest, AtomsComeByFileAndLineWithTheirPathInTheRepository) {
  const std::vector<Json> atoms = detect_atoms(kFixtureRepo, make_detectors("LocalRuntimeFinder"));
  EXPECT_EQ(compact(atoms), Json::parse(R"([
      ["app.py", 9, "ollama_generate_api", "tinyllama"],
      ["app.py", 17, "ollama_chat_api", "unknown"],
      ["app.py", 27, "ollama_subprocess", "phi3"],
      ["legacy.py", 5, "ollama_chat_api", "unknown"],
      ["legacy.py", 6, "ollama_generate_api", "unknown"],
      ["pkg/tools.py", 7, "ollama_subprocess", "llama3"],
      ["pkg/tools.py", 15, "ollama_model_list", "unknown"]])"));
  ASSERT_FALSE(atoms.empty());
  // The keys keep the order in which they were added, so the first and the last key show where
  // file_path was put.
  EXPECT_EQ(atoms[0].items().begin().key(), "id");
  EXPECT_EQ(std::prev(atoms[0].end()).key(), "file_path") << "added after the detection form's keys";
  EXPECT_TRUE(warnings().empty());

  EXPECT_EQ(compact(detect_atoms(kFixtureRepo)), compact(atoms)) << "the setting's default detector";
}

TEST_F(DetectAtomsTest, ManyFilesKeepTheirSortedOrder) {
  ScratchDir repo;
  std::vector<std::string> expected;
  // The call's line varies from 1 to 7 across the files, so a result ordered by line before file
  // would not match.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "m" + std::to_string(i) + ".py";
    repo.write(name, post_line(i % 7 + 1));
    expected.push_back(name);
  }
  // Names are compared as text, not by number, so "m10.py" comes before "m2.py".
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> order;
  for (const Json& atom : detect_atoms(repo.path(), make_detectors("LocalRuntimeFinder"))) {
    order.push_back(atom["file_path"].get<std::string>());
  }
  EXPECT_EQ(order, expected);
}

// The parse made to detect a file's calls is handed on, so that the harvest of its atoms takes
// it over rather than parsing the file again; only files with detections whose text parsed
// have one.
TEST_F(DetectAtomsTest, TheParsesOfFilesWithDetectionsAreHandedOnToTheHarvest) {
  ScratchDir repo;
  const std::string calls = "import requests\nrequests.post('http://h:11434/api/generate', json={'prompt': 'Hi'})\n";
  repo.write("calls.py", calls);
  repo.write("plain.py", "x = 1\n");
  repo.write("broken.py", "import requests\nrequests.post('http://h:11434/api/generate'\n");
  // plain.py is named as a file that holds stored atoms, yet it has no detection and so hands on
  // no parse.
  const DetectedAtoms found = detect_atoms(repo.path(), make_detectors("LocalRuntimeFinder"), {"plain.py"});
  ASSERT_FALSE(found.atoms.empty());
  ASSERT_EQ(found.parses.size(), 1u);
  EXPECT_EQ(found.parses[0]->code, calls);

  HarvestSources sources;
  sources.adopt(found.parses[0]);
  // This compares pointers: the harvest has to return the very parse that was adopted, as an equal
  // one made anew would mean the file was parsed twice.
  EXPECT_EQ(sources.get(repo / "calls.py", true, repo.path()), found.parses[0]);
}

TEST_F(DetectAtomsTest, FilesThatCannotBeReadSafelyAreSkippedWithALogLine) {
  ScratchDir outside;
  outside.write("secret.py", post_line(1));
  ScratchDir repo;
  repo.write("good.py", post_line(2));
  repo.write("latin1.py", "x = '\xE9'\n" + post_line(2));
  repo.write("declared.py", "# -*- coding: latin-1 -*-\nx = '\xE9'\n" + post_line(1));
  repo.write("caf\xE9.py", post_line(2));
  // A link is judged by where it leads: out.py points outside the repository and is skipped, while
  // same.py points to a file inside and gives an atom under its own name. The linked folder adds
  // neither atoms nor a warning.
  fs::create_symlink(outside / "secret.py", repo / "out.py");
  fs::create_symlink(repo / "good.py", repo / "same.py");
  fs::create_directory_symlink(outside.path(), repo / "outside_folder");
  // Opening a pipe for reading would wait for a writer, so the file type has to be checked first.
  // The guard around the call below keeps a mistake there from hanging the test.
  testing::make_fifo(repo / "pipe.py");
  repo.write("locked/inside.py", post_line(1));
  // Files that hold stored atoms: those skipped, or in a folder that could not be listed, may
  // still hold their calls.
  const std::set<std::string> watched = {"locked/inside.py", "latin1.py", "pipe.py", "gone.py"};

  const DetectedAtoms found = testing::without_blocking_on(repo / "pipe.py", [&] {
    // This object lives until the lambda returns, so the folder is locked during detection and not
    // while the results are checked.
    const testing_support::UnreadableFolder locked(repo / "locked");
    return detect_atoms(repo.path(), make_detectors("LocalRuntimeFinder"), watched);
  });

  EXPECT_EQ(compact(found.atoms), Json::parse(R"([
      ["declared.py", 3, "ollama_chat_api", "unknown"],
      ["good.py", 2, "ollama_chat_api", "unknown"],
      ["same.py", 2, "ollama_chat_api", "unknown"]])"));
  // The counts add up to 4 while 5 warnings are logged, so not every logged skip is counted here.
  EXPECT_EQ(found.skipped, (std::map<std::string, std::size_t>{
                               {"name not UTF-8", 1}, {"not UTF-8", 1}, {"unreadable", 2}}));
  for (const std::string file : {"locked/inside.py", "latin1.py", "pipe.py"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(found.coverage.unexamined(file, "LocalRuntimeFinder"), Unexamined::Unread);
  }
  // gone.py does not exist, which is not the same as unread: no result means that nothing kept the
  // file from being examined, so an atom stored for it has lost its call.
  EXPECT_EQ(found.coverage.unexamined("gone.py", "LocalRuntimeFinder"), std::nullopt);
  // The exact list also fixes the order: first the folder that could not be listed, then the files
  // by name.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "Skipping locked/: [Errno 13] Permission denied: '" + repo / "locked" + "'",
                            "Skipping 'caf\\udce9.py': its name is not UTF-8",
                            "Skipping latin1.py: 'utf-8' codec can't decode byte 0xe9 in position 5: invalid "
                            "continuation byte",
                            "Skipping out.py: it links outside the repository",
                            "Skipping pipe.py: not a regular file",
                        }));
}

// Runs out of memory on a file that holds "exhausting", as a file too large to hold would.
class ExhaustingDetector : public atom_detectors::BaseDetector {
 public:
  ExhaustingDetector() : BaseDetector("ExhaustingDetector") {}
  std::vector<Json> detect(std::string_view content) const override {
    if (content.find("exhausting") != std::string_view::npos) throw std::bad_alloc();
    return {Json{{"line_number", 1}}};
  }
};

TEST_F(DetectAtomsTest, LargeFilesAndMemoryFailuresSkipOnlyTheirOwnFile) {
  ScratchDir repo;
  // One file has exactly 40 bytes and the other 41, to show that the limit itself is still
  // allowed.
  repo.write("at_limit.py", std::string(40, '#'));
  repo.write("above_limit.py", std::string(41, '#'));
  repo.write("exhausting.py", "# exhausting\n");
  DetectorList detectors;
  detectors.push_back(std::make_unique<ExhaustingDetector>());

  // The last argument lowers the limit to 40 bytes for this call. The result has one entry per
  // path in the order given, with skipped files included, so the indexes below match the list.
  const std::vector<FileDetections> found =
      detect_in_files(repo.path(), {"above_limit.py", "at_limit.py", "exhausting.py"}, detectors, 40);

  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].skipped_because, "larger than MAX_SOURCE_FILE_BYTES (40 bytes)");
  EXPECT_EQ(found[1].skipped_because, "");
  EXPECT_EQ(found[1].detections.size(), 1u);
  // The exception is caught for the file it came from: the entry keeps the reason and no finds,
  // and the others are not lost.
  EXPECT_EQ(found[2].skipped_because, "out of memory");
  EXPECT_TRUE(found[2].detections.empty());
  EXPECT_EQ(source_file_byte_limit(), 32u * 1024 * 1024) << "the default";
}

TEST_F(DetectAtomsTest, DetectorsAreNamedByClassAndTheirFindsMergeByLine) {
  ravik::testing::DetectionModel model;
  model.answer(
      R"({"provider": "openai", "model_name": "gpt-4o", "framework": "openai", "confidence": 0.8, )"
      R"("line_number": 3})");
  ScratchDir repo;
  repo.write("a.py", post_line(1) + post_line(10));
  repo.write("b.py", "x = 1\n");

  const DetectorList detectors = make_detectors(" SimpleLLMDetector ,, LocalRuntimeFinder ");
  ASSERT_EQ(detectors.size(), 2u);
  EXPECT_EQ(detectors[0]->detector_name, "SimpleLLMDetector");
  EXPECT_EQ(detectors[1]->detector_name, "LocalRuntimeFinder");

  // The model's line 3 holds no call: its find goes to the nearest call, and none is kept for
  // b.py, which holds no call at all.
  EXPECT_EQ(compact(detect_atoms(repo.path(), detectors)), Json::parse(R"([
      ["a.py", 1, "-", "gpt-4o"],
      ["a.py", 1, "ollama_chat_api", "unknown"],
      ["a.py", 11, "ollama_chat_api", "unknown"]])"));
  EXPECT_EQ(model.prompts().size(), 2u) << "one request per file";
}

TEST_F(DetectAtomsTest, UnknownDetectorOrMissingRepositoryIsAnError) {
  // The exception is caught by hand because its text is checked too. One unknown name refuses the
  // whole list, even after a valid one.
  try {
    make_detectors("LocalRuntimeFinder,RegexFinder");
    FAIL() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Unknown atom detector 'RegexFinder' in RAVIK_ATOM_DETECTORS; known detectors: "
                 "LocalRuntimeFinder, SimpleLLMDetector");
  }
  // Detector names are matched with their case, so the lower-case spelling is unknown.
  EXPECT_THROW(make_detectors("localruntimefinder"), InvalidValueError);
  ScratchDir scratch;
  EXPECT_THROW(detect_atoms(scratch / "missing", make_detectors("LocalRuntimeFinder")), FileNotFoundError);
}

// The dump tool is built beside the test program.
std::string detect_dump() { return paths::join(paths::dirname(RAVIK_BINARY), "detect_dump"); }

// A file that can't be opened gives an empty string, which then shows up as a failed comparison in
// the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DetectDump, PrintsOneJsonLinePerFileOfAFolder) {
  ASSERT_TRUE(fs::exists(detect_dump())) << "build the detect_dump target first";
  // Ids that differ from run to run could not match a stored text, so the stable form is asked for
  // before the output is compared as a whole.
  const process::Result result = process::run({detect_dump(), "--stable-ids", kFixtureRepo});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, read_file(std::string(RAVIK_FIXTURES_DIR) + "/detectors/repo.dump.jsonl"));
  EXPECT_EQ(result.stderr_text, "");
}

TEST(DetectDump, NamesAGivenFileAsGivenAndReportsWhatItCannotRead) {
  ASSERT_TRUE(fs::exists(detect_dump())) << "build the detect_dump target first";
  ScratchDir scratch;
  const std::string file = scratch.write("one.py", "requests.post('http://h:11434/api/pull')\n");
  scratch.write("bad.py", "\xFF");

  // One good file, one with a byte that is not UTF-8 and one that does not exist. The good one is
  // still printed, but a single failure is enough to make the exit code 1.
  const process::Result result = process::run({detect_dump(), file, scratch / "bad.py", scratch / "none.py"});
  EXPECT_EQ(result.exit_code, 1);
  const Json line = loads(result.stdout_text);
  EXPECT_EQ(line["file"], file);
  ASSERT_EQ(line["detections"].size(), 1u);
  EXPECT_EQ(line["detections"][0]["pattern_type"], "ollama_model_pull");
  // Without the stable option the id is new each time, so just its form is checked: 36 characters
  // of lower-case hex digits and hyphens.
  EXPECT_TRUE(Regex("[0-9a-f-]{36}").full_match(line["detections"][0]["id"].get<std::string>()));
  // Each failure has its own line, in the order of the arguments, so the program has to go on
  // after the first.
  EXPECT_EQ(result.stderr_text, "detect_dump: " + scratch / "bad.py" +
                                    ": 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte\n"
                                    "detect_dump: " +
                                    scratch / "none.py" + ": [Errno 2] No such file or directory: '" +
                                    scratch / "none.py" + "'\n");

  // An option without a path is a usage error with exit code 2, apart from the 1 for files that
  // could not be read.
  const process::Result usage = process::run({detect_dump(), "--stable-ids"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.stderr_text, "usage: detect_dump [--stable-ids] [--marks] PATH...\n");
}

}  // namespace
}  // namespace ravik::commands
