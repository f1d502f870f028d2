// Where init moves the versions that transform made: to the call of the atom they derive from.

#include "ravik/commands/init/versions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravik::commands {
namespace {

db::StoredCallSite row(const std::string& id, int line, bool is_version = false) {
  db::StoredCallSite site;
  site.atom_id = id;
  site.file_path = "app.py";
  site.line_number = line;
  site.is_version = is_version;
  return site;
}

db::StoredVersion version(const std::string& id, const std::string& source, int line) {
  return {source, {id, "app.py", line}};
}

std::vector<std::string> moves_as_text(const std::vector<db::AtomPlace>& moves) {
  std::vector<std::string> text;
  for (const db::AtomPlace& move : moves) {
    text.push_back(move.atom_id.get<std::string>() + " -> " + move.file_path.get<std::string>() + ":" +
                   std::to_string(move.line_number.get<int>()));
  }
  return text;
}

TEST(VersionPlaces, AVersionGoesWhereTheCallOfItsSourceNowIs) {
  const std::vector<db::StoredCallSite> stored = {
      row("a", 5), row("b", 9), row("a_v1", 5, true), row("a_v1_v1", 5, true),
      row("b_v1", 9, true), row("c_v1", 3, true), row("x_v1", 3, true), row("y_v1", 3, true)};
  const std::vector<db::StoredVersion> versions = {
      version("a_v1", "a", 5),       // its source moved with this run's detection
      version("a_v1_v1", "a_v1", 5),  // through another version
      version("b_v1", "b", 9),       // its source was not detected again: it stays with the row
      version("c_v1", "c", 3),       // its source is not in the project
      version("x_v1", "y_v1", 3),    // a chain that turns back on itself
      version("y_v1", "x_v1", 3),
  };
  const std::vector<Json> detections = {{{"id", "a"}, {"file_path", "moved.py"}, {"line_number", 12}}};
  EXPECT_EQ(moves_as_text(places_of_versions(versions, stored, detections)),
            (std::vector<std::string>{"a_v1 -> moved.py:12", "a_v1_v1 -> moved.py:12"}));
}

}  // namespace
}  // namespace ravik::commands
