// Which stored atom a new detection is, across edits of the code, and what becomes of the stored
// atoms that no detection is: gone only when this run looked at their file completely.

#include "ravik/commands/init/stored_atoms.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ravik::commands {
namespace {

const std::string kCall = "Call(post,[url],[json])";
// A mark is the name of the enclosing function, a line feed, and the shape of the call. The cases
// change one part and keep the other to rename a function or to alter its call; some leave the
// name empty.
const std::string kMark = "ask\n" + kCall;

// Each detection starts with the id "new", so an id still reading "new" after settling means that
// no stored atom was taken for it.
Json detection(Json line, std::string mark = kMark, std::string file = "app.py") {
  return {{"id", "new"},
          {"provider", "ollama"},
          {"model", "llama3"},
          {"detector", "LocalRuntimeFinder"},
          {"line_number", std::move(line)},
          {"call_site", std::move(mark)},
          {"file_path", std::move(file)}};
}

// Detector, provider and model agree with those of detection, so a case departs from a match only
// in what it sets. line and mark are Json because some cases store a line as text or a mark as
// null.
db::StoredCallSite stored(std::string id, Json line, Json mark = kMark,
                          std::string file = "app.py") {
  return {std::move(id), std::move(file), std::move(line), "LocalRuntimeFinder",
          "ollama",      "llama3",        std::move(mark)};
}

// parsed false with a reason stands for a file that was not read, without one for a file that was
// read but does not parse. The counts of unexamined atoms below depend on the difference.
FileDetections scanned(std::string file, bool parsed, std::vector<std::string> failed = {},
                       std::string skipped_because = "") {
  FileDetections result;
  result.file = std::move(file);
  result.parsed = parsed;
  result.failed_detectors = std::move(failed);
  result.skipped_because = std::move(skipped_because);
  return result;
}

// A run of the local-runtime detector that read and parsed `parsed` files.
Coverage coverage_of(const std::vector<std::string>& parsed) {
  Coverage coverage({"LocalRuntimeFinder"});
  for (const std::string& file : parsed) coverage.add(scanned(file, true));
  return coverage;
}

std::vector<Json> ids_of(const std::vector<Json>& detections) {
  std::vector<Json> ids;
  for (const Json& d : detections) ids.push_back(d["id"]);
  return ids;
}

TEST(SettleStoredAtomsTest, ADetectionTakesTheIdOfTheStoredAtomOfItsCall) {
  struct Case {
    const char* what;
    std::vector<Json> detections;
    std::vector<db::StoredCallSite> stored;
    std::vector<Json> ids;
    // kept counts atoms recognised in their own file and function, paired those recognised
    // although the file or the function's name had changed.
    std::size_t kept;
    std::size_t paired;
  };
  db::StoredCallSite version = stored("a_v1", 9);
  version.is_version = true;
  db::StoredCallSite odd_provider = stored("a", 9);
  odd_provider.provider = 7;
  db::StoredCallSite other_model = stored("a", 9);
  other_model.model = "mistral";
  db::StoredCallSite other_detector = stored("a", 9);
  other_detector.detector = "SimpleLLMDetector";
  const std::string tell = "tell\nCall(post,[url],[json])";
  // Lines decide between equal calls: detections at 30 and 14 go to the atoms at 28 and 9, gaps of
  // 2 and 5. With three for two, 5 and 9 take 4 and 10, and 40 stays new. The unchanged keep call
  // settles b, which leaves one renamed call on each side and so a clear pair. For the moved
  // helpers.py, pkg/tools.py has both of its calls and pkg/misc.py one, so tools.py gets both ids.
  // Atoms without a mark need the very line: 12 takes a, while 9 does not take the atom at 8.
  const Case cases[] = {
      {"lines added above", {detection(12)}, {stored("a", 9)}, {"a"}, 1, 0},
      {"nearest of two equal calls, each taken once",
       {detection(30), detection(14)},
       {stored("a", 9), stored("b", 28)},
       {"b", "a"},
       2,
       0},
      {"a third equal call is new",
       {detection(5), detection(9), detection(40)},
       {stored("a", 4), stored("b", 10)},
       {"a", "b", "new"},
       2,
       0},
      {"another call is another atom",
       {detection(9, "ask\nCall(post,[url],[])")},
       {stored("a", 9)},
       {"new"},
       0,
       0},
      {"its function renamed", {detection(9, tell)}, {stored("a", 9)}, {"a"}, 0, 1},
      {"its file moved", {detection(9, kMark, "pkg/app.py")}, {stored("a", 9)}, {"a"}, 0, 1},
      {"its file moved and its function renamed: the only such call left on each side",
       {detection(9, tell, "pkg/app.py")},
       {stored("a", 9)},
       {"a"},
       0,
       1},
      {"one renamed call of two equal ones: the other tells them apart",
       {detection(9, tell), detection(20, "keep\nCall(post,[url],[json])")},
       {stored("a", 9), stored("b", 20, "keep\nCall(post,[url],[json])")},
       {"a", "b"},
       1,
       1},
      {"two equal calls renamed, each on its line",
       {detection(9, tell), detection(20, "say\nCall(post,[url],[json])")},
       {stored("a", 9), stored("b", 20, "keep\nCall(post,[url],[json])")},
       {"a", "b"},
       0,
       2},
      {"two equal calls renamed and moved: ambiguous, none paired",
       {detection(12, tell), detection(25, "say\nCall(post,[url],[json])")},
       {stored("a", 9), stored("b", 20, "keep\nCall(post,[url],[json])")},
       {"new", "new"},
       0,
       0},
      {"a class renamed around two equal calls, lines added above",
       {detection(7, "Garden.care\n" + kCall), detection(11, "Garden.water\n" + kCall)},
       {stored("a", 5, "Advisor.care\n" + kCall), stored("b", 9, "Advisor.water\n" + kCall)},
       {"a", "b"},
       0,
       2},
      {"two files with the same call moved to another folder",
       {detection(3, "\n" + kCall, "course/one.py"), detection(3, "\n" + kCall, "course/two.py")},
       {stored("b", 3, "\n" + kCall, "lessons/two.py"),
        stored("a", 3, "\n" + kCall, "lessons/one.py")},
       {"a", "b"},
       0,
       2},
      {"two files with the same call moved and renamed: ambiguous, none paired",
       {detection(3, "\n" + kCall, "course/x.py"), detection(3, "\n" + kCall, "course/y.py")},
       {stored("a", 3, "\n" + kCall, "lessons/one.py"),
        stored("b", 3, "\n" + kCall, "lessons/two.py")},
       {"new", "new"},
       0,
       0},
      {"a moved file goes with the new file most like it",
       {detection(3, "\n" + kCall, "pkg/misc.py"), detection(3, "\n" + kCall, "pkg/tools.py"),
        detection(9, "\nCall(get)", "pkg/tools.py")},
       {stored("a", 3, "\n" + kCall, "helpers.py"), stored("b", 9, "\nCall(get)", "helpers.py")},
       {"new", "a", "b"},
       0,
       2},
      {"another model", {detection(9)}, {other_model}, {"new"}, 0, 0},
      {"another detector", {detection(9)}, {other_detector}, {"new"}, 0, 0},
      {"a version is never taken", {detection(9)}, {version}, {"new"}, 0, 0},
      {"a provider stored as a number matches any", {detection(9)}, {odd_provider}, {"a"}, 1, 0},
      {"stored before marks: only on its own line",
       {detection(9), detection(12)},
       {stored("a", 12, nullptr), stored("b", 8, nullptr)},
       {"new", "a"},
       1,
       0},
      {"stored before marks: a line kept as text",
       {detection(6)},
       {stored("a", "6", nullptr)},
       {"a"},
       1,
       0},
      {"an earlier mark is read again",
       {detection(30, "ask\nCall(Name(post),[Name(url)],[keyword(json,Name(x))])")},
       {stored("a", 9, "ask: post(url,\tjson=x)")},
       {"a"},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Settling writes the ids into the detections themselves, so each case works on a copy of its
    // const table row.
    std::vector<Json> detections = c.detections;
    const Settlement settled =
        settle_stored_atoms(detections, c.stored,
                            coverage_of({"app.py", "pkg/app.py", "lessons/one.py",
                                         "lessons/two.py", "helpers.py"}));
    EXPECT_EQ(ids_of(detections), c.ids);
    EXPECT_EQ(settled.kept, c.kept);
    EXPECT_EQ(settled.paired, c.paired);
  }
}

// A line inserted above calls three lines apart: each call's nearest stored atom is its own.
TEST(SettleStoredAtomsTest, IdenticalCallsShiftedDownKeepTheirIdsInOrder) {
  constexpr int kCalls = 500;
  std::vector<db::StoredCallSite> sites;
  std::vector<Json> detections;
  for (int i = 0; i < kCalls; ++i) {
    sites.push_back(stored("s" + std::to_string(i), 3 * i + 1, "\n" + kCall));
    detections.push_back(detection(3 * i + 2, "\n" + kCall));
  }
  const Settlement settled = settle_stored_atoms(detections, sites, coverage_of({"app.py"}));
  EXPECT_EQ(settled.kept, static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(detections[i]["id"], "s" + std::to_string(i));
}

// What a model says of a call (its provider, its model's name) may be worded otherwise on the
// next run; the call itself is the atom.
TEST(SettleStoredAtomsTest, AModelAskingDetectorsAtomIsItsCallWhateverTheModelIsCalled) {
  db::StoredCallSite asked = stored("asked", 6);
  asked.detector = "SimpleLLMDetector";
  asked.model = "llama2";
  asked.provider = "Ollama";
  Json again = detection(6);
  again["detector"] = "SimpleLLMDetector";
  again["model"] = "llama2:latest";
  again["provider"] = "ollama";
  Json read_by_code = detection(6);
  read_by_code["model"] = "llama2:latest";
  // Stored by an earlier version at the line the model named, which holds no call.
  db::StoredCallSite at_answer = stored("at_answer", 7, "\ntext: return result", "old.py");
  at_answer.detector = "SimpleLLMDetector";
  Json at_call = again;
  at_call["file_path"] = "old.py";
  // The first list holds the detectors that ran, the second those among them that ask a model. For
  // these a different provider or model name, such as llama2 against llama2:latest, does not
  // prevent a match.
  Coverage coverage({"LocalRuntimeFinder", "SimpleLLMDetector"}, {"SimpleLLMDetector"});
  coverage.add(scanned("app.py", true));
  coverage.add(scanned("old.py", true));

  std::vector<Json> detections = {read_by_code, again, at_call};
  const Settlement settled =
      settle_stored_atoms(detections, {asked, stored("read", 6), at_answer}, coverage);

  EXPECT_EQ(ids_of(detections), (std::vector<Json>{"new", "asked", "at_answer"}))
      << "a detector that reads the code tells models apart";
  EXPECT_EQ(settled.to_remove, std::vector<Json>{"read"});
}

TEST(SettleStoredAtomsTest, OnlyACompleteLookJudgesAStoredAtomGone) {
  // An atom with versions is not removed when its call is gone but marked stale, so its versions
  // keep their source.
  db::StoredCallSite with_version = stored("source", 9, kMark, "gone.py");
  with_version.has_versions = true;
  db::StoredCallSite version = stored("source_v1", 9, kMark, "gone.py");
  version.is_version = true;
  version.stale = true;  // copied from its source by an earlier transform
  // This atom belongs to the detector that fails on app.py, switched_off to one that did not run
  // at all. In neither case does a missing detection prove that the call is gone.
  db::StoredCallSite asked = stored("asked", 3, kMark, "app.py");
  asked.detector = "SimpleLLMDetector";
  db::StoredCallSite switched_off = stored("switched_off", 3, kMark, "app.py");
  switched_off.detector = "RegexFinder";
  const std::vector<db::StoredCallSite> sites = {
      stored("kept", 3),
      stored("lost", 20),
      stored("deleted_file", 4, "other\nCall(x)", "deleted.py"),
      with_version,
      version,
      stored("unread", 5, kMark, "big.py"),
      stored("broken", 5, kMark, "broken.py"),
      stored("hidden", 5, kMark, "hidden/app.py"),
      asked,
      switched_off,
  };
  Coverage coverage({"LocalRuntimeFinder", "SimpleLLMDetector"});
  // The failure concerns one detector, so for LocalRuntimeFinder app.py still counts as completely
  // looked at and "lost" can be judged gone.
  coverage.add(scanned("app.py", true, {"SimpleLLMDetector"}));
  coverage.add(scanned("big.py", false, {}, "larger than MAX_SOURCE_FILE_BYTES"));
  coverage.add(scanned("broken.py", false));
  coverage.add(scanned("fresh_broken.py", false));
  // The flag tells whether the file is really gone: true lets its atoms be judged, false, as for
  // hidden/app.py, leaves them among the unread.
  coverage.add_unlisted("deleted.py", true);
  coverage.add_unlisted("gone.py", true);
  coverage.add_unlisted("hidden/app.py", false);
  // The fallback's finds in a file that does not parse: doubles where atoms are stored there.
  std::vector<Json> detections = {detection(3), detection(5, "\ntext: post(", "broken.py"),
                                  detection(2, "\ntext: post(", "fresh_broken.py")};

  const Settlement settled = settle_stored_atoms(detections, sites, coverage);

  // The three detections come back as two. The find in broken.py is dropped because an atom is
  // already stored for that file; the one in fresh_broken.py stays.
  EXPECT_EQ(ids_of(detections), (std::vector<Json>{"kept", "new"}));
  EXPECT_EQ(detections[1]["file_path"], "fresh_broken.py") << "no atom stands for it";
  EXPECT_EQ(settled.dropped, 1u);
  EXPECT_EQ(settled.to_remove, (std::vector<Json>{"lost", "deleted_file"}));
  EXPECT_EQ(settled.to_mark_stale, std::vector<Json>{"source"});
  // The version carried the stale mark already and is reported apart, so it is in neither of the
  // two lists above.
  EXPECT_EQ(settled.versions_marked_stale, std::vector<Json>{"source_v1"});
  // The ten stored atoms add up: one kept, two to remove, one to mark stale, one version, and five
  // here. Unread holds those of big.py and hidden/app.py.
  EXPECT_EQ(settled.unexamined,
            (std::map<Unexamined, std::size_t>{{Unexamined::Unread, 2},
                                               {Unexamined::Unparsed, 1},
                                               {Unexamined::DetectorFailed, 1},
                                               {Unexamined::DetectorNotRun, 1}}));
}

TEST(DropRecommendationsTest, TheRecordsOfRemovedAtomsGoAndTheirEmptiedExecutionsWithThem) {
  Json project = {{"repo_path", "/r"},
                  {"rewire_executions",
                   {{{"id", "e1"}, {"diffs", {{{"atom_id", "kept"}}, {{"atom_id", "gone"}}}}},
                    {{"id", "e2"}, {"diffs", {{{"atom_id", "gone"}}}}},
                    {{"id", "e3"}, {"diffs", Json::array()}}}}};
  // e1 loses one of its two diffs and stays, e2 loses its only one and goes. e3 had none before
  // the call and stays, so being empty is not enough: the call itself must have emptied the
  // execution.
  drop_recommendations_of(project, {"gone"});
  EXPECT_EQ(project["rewire_executions"],
            Json::parse(R"([{"id": "e1", "diffs": [{"atom_id": "kept"}]},
                            {"id": "e3", "diffs": []}])"));
}

}  // namespace
}  // namespace ravik::commands
