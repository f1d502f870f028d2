// Which stored atom a new detection is, across edits of the code, and what becomes of the stored
// atoms that no detection is.

#include "ravik/commands/init/stored_atoms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravik::commands {
namespace {

const std::string kMark = "ask: requests.post(url, json=payload)";

Json detection(Json line, std::string mark = kMark, std::string file = "app.py") {
  return {{"id", "new"},
          {"provider", "ollama"},
          {"model", "llama3"},
          {"detector", "LocalRuntimeFinder"},
          {"line_number", std::move(line)},
          {"call_site", std::move(mark)},
          {"file_path", std::move(file)}};
}

db::StoredCallSite stored(std::string id, Json line, Json mark = kMark) {
  return {std::move(id), "app.py", std::move(line), "LocalRuntimeFinder",
          "ollama",      "llama3", std::move(mark)};
}

std::vector<Json> ids_of(const std::vector<Json>& detections) {
  std::vector<Json> ids;
  for (const Json& d : detections) ids.push_back(d["id"]);
  return ids;
}

TEST(KeepStoredAtomsTest, ADetectionTakesTheIdOfTheStoredAtomOfItsCall) {
  struct Case {
    const char* what;
    std::vector<Json> detections;
    std::vector<db::StoredCallSite> stored;
    std::vector<Json> ids;
  };
  db::StoredCallSite version = stored("a_v1", 9);
  version.is_version = true;
  db::StoredCallSite odd_provider = stored("a", 9);
  odd_provider.provider = 7;
  db::StoredCallSite other_model = stored("a", 9);
  other_model.model = "mistral";
  db::StoredCallSite other_detector = stored("a", 9);
  other_detector.detector = "SimpleLLMDetector";
  const Case cases[] = {
      {"lines added above", {detection(12)}, {stored("a", 9)}, {"a"}},
      {"nearest of two equal calls, each taken once",
       {detection(30), detection(14)},
       {stored("a", 9), stored("b", 28)},
       {"b", "a"}},
      {"a third equal call is new",
       {detection(5), detection(9), detection(40)},
       {stored("a", 4), stored("b", 10)},
       {"a", "b", "new"}},
      {"another call text is another call",
       {detection(9, "ask: requests.post(url)")},
       {stored("a", 9)},
       {"new"}},
      {"another enclosing function too",
       {detection(9, "tell: requests.post(url, json=payload)")},
       {stored("a", 9)},
       {"new"}},
      {"another file", {detection(9, kMark, "other.py")}, {stored("a", 9)}, {"new"}},
      {"another model", {detection(9)}, {other_model}, {"new"}},
      {"another detector", {detection(9)}, {other_detector}, {"new"}},
      {"a version is never taken", {detection(9)}, {version}, {"new"}},
      {"a provider stored as a number matches any", {detection(9)}, {odd_provider}, {"a"}},
      {"stored before marks: only on its own line",
       {detection(9), detection(12)},
       {stored("a", 12, nullptr), stored("b", 8, nullptr)},
       {"new", "a"}},
      {"stored before marks: a line kept as text",
       {detection(6)},
       {stored("a", "6", nullptr)},
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Json> detections = c.detections;
    std::size_t expected_kept = 0;
    for (const Json& id : c.ids) expected_kept += id != "new" ? 1 : 0;
    EXPECT_EQ(keep_stored_atoms(detections, c.stored), expected_kept);
    EXPECT_EQ(ids_of(detections), c.ids);
  }
}

TEST(GoneAtomsTest, AnAtomNoDetectionIsGoesUnlessAVersionDerivesFromItOrItsFileWasNotRead) {
  db::StoredCallSite kept = stored("kept", 3);
  db::StoredCallSite with_version = stored("source", 9);
  with_version.has_versions = true;
  db::StoredCallSite version = stored("source_v1", 9);
  version.is_version = true;
  std::vector<Json> detections = {detection(3)};
  detections[0]["id"] = "kept";

  db::StoredCallSite unread = stored("unread", 5);
  unread.file_path = "big.py";
  db::StoredCallSite in_unread_folder = stored("in_unread_folder", 5);
  in_unread_folder.file_path = "pkg/deep/a.py";
  db::StoredCallSite beside_it = stored("beside_it", 5);
  beside_it.file_path = "pkg_two/a.py";

  const GoneAtoms gone = gone_atoms(
      detections,
      {kept, stored("lost", 20), with_version, version, unread, in_unread_folder, beside_it},
      {"big.py", "pkg/"});

  EXPECT_EQ(gone.to_remove, (std::vector<Json>{"lost", "beside_it"}));
  EXPECT_EQ(gone.to_mark_stale, std::vector<Json>{"source"});
  EXPECT_EQ(gone.count(), 3u) << "a file or folder the detection skipped may still hold its calls";
}

}  // namespace
}  // namespace ravik::commands
