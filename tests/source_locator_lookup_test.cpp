/*
 * Checks the lookup that leads from an atom's id to the repository path of the project holding it.
 * The tests save projects through the store, change rows directly where saving cannot produce the
 * state, and read both the answer and the log.
 */
#include "ravik/source_locator.h"

#include <gtest/gtest.h>

#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik {
namespace {

using FindAtomProjectTest = db::store_testing::StoreTest;

// A project with a single atom; the tests vary only what the lookup depends on, plus a timestamp.
Json project(const char* repo_path, double timestamp, const char* atom_id) {
  return {{"repo_path", repo_path},
          {"timestamp", timestamp},
          {"atoms", Json::array({{{"id", atom_id},
                                  {"provider", "ollama"},
                                  {"file_path", "app.py"},
                                  {"line_number", 3}}})}};
}

TEST_F(FindAtomProjectTest, GivesTheRepositoryOfTheProjectHoldingTheAtom) {
  db::save_project(project("/repos/first", 1.0, "a1"));
  db::save_project(project("/repos/second", 2.0, "b1"));
  capture_.clear();
  EXPECT_EQ(find_atom_project_repo_path("a1"), "/repos/first");
  EXPECT_TRUE(logged_line("DEBUG Finding project repository path for atom a1"));
  EXPECT_TRUE(logged_line("DEBUG Found atom a1 in project with repo_path: /repos/first"));
  // Loading a project or an atom logs a line with "INFO Getting", so its absence shows that the
  // path is found without loading either.
  for (const auto& line : logged()) {
    EXPECT_EQ(line.find("INFO Getting"), std::string::npos) << "no project or atom loaded: " << line;
  }
  EXPECT_FALSE(find_atom_project_repo_path("a1 "));  // exact equality
}

TEST_F(FindAtomProjectTest, AnAtomOfNoProjectIsNoFailure) {
  db::save_project(project("/repos/first", 1.0, "a1"));
  // The project row stays, but nothing links the atom to it any more.
  run("UPDATE atoms SET project_id = NULL");  // an atom saved on its own
  capture_.clear();
  EXPECT_FALSE(find_atom_project_repo_path("a1"));
  EXPECT_EQ(logged().back(), "WARNING Could not find project repository path for atom a1");

  run("DELETE FROM projects");
  capture_.clear();
  EXPECT_FALSE(find_atom_project_repo_path("a1"));
  EXPECT_FALSE(logged_line("INFO Getting project with ID: 1"));  // nothing to load
}

}  // namespace
}  // namespace ravik
