/*
 * Checks which folders may be recorded, recognised and deleted as clones, and how a clone in
 * progress becomes a finished one. Deletion is guarded by a record inside the folder's .git that
 * holds the clone's absolute path: record_clone() writes it, is_recorded_clone() compares it with
 * the path asked about, and remove_clone() throws when they do not agree. CloneInProgress works in
 * a folder of its own until move_into_place() succeeds, and cleans up if it is dropped earlier.
 * Much of the setup uses symbolic links, because following one could delete files outside the
 * clone.
 */
#include "ravik/clone_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "tests/clone_folders_fixture.h"
#include "tests/support/scratch_dir.h"

namespace ravik::clone_folders {
namespace {

namespace fs = std::filesystem;
using clone_testing::make_recorded_clone;
using clone_testing::UndeletableEntry;
using testing_support::ScratchDir;

TEST(CloneFolders, RecordedCloneIsRecognisedAndRemovedWithoutFollowingLinks) {
  ScratchDir scratch;
  const std::string clone = make_recorded_clone(scratch, "work", "tool");
  const std::string outside = scratch.write("outside/keep.txt", "mine");
  fs::create_directory_symlink(scratch / "outside", clone + "/linked_folder");
  fs::create_symlink(outside, clone + "/linked_file");

  EXPECT_TRUE(is_recorded_clone(clone));
  const fs::path earlier = fs::current_path();
  // From here the relative path does lead to the real clone, so the refusal is about the form of
  // the path and not about a missing folder. The working directory belongs to the whole process
  // and is put back for later tests.
  fs::current_path(scratch / "work");
  EXPECT_FALSE(is_recorded_clone("ravik_repos/tool")) << "only the absolute path that init stores counts";
  fs::current_path(earlier);
  // The record holds nothing but the absolute path, which is why a clone that is copied elsewhere
  // stops being recognised.
  EXPECT_EQ(text::read_text_file(clone + "/.git/ravik-clone"), clone);
  remove_clone(clone);
  // exists() on a symlink_status also sees a link whose target is gone, so nothing at all may be
  // left at this path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(clone)));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_directory(scratch / "work/ravik_repos")) << "the clone root stays";
}

// Every way a folder can look like a clone without being one that init recorded for that path.
TEST(CloneFolders, FoldersThatAreNotRecordedClonesAreNeverRemoved) {
  struct Case {
    std::string name;
    // Arranges the folders and returns the path to test.
    std::function<std::string(const ScratchDir&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a local folder under ravik_repos",
       [](const ScratchDir& s) {
         s.write("work/ravik_repos/mine/.git/config", "");
         return s / "work/ravik_repos/mine";
       }},
      {"a copy of a recorded clone",
       [](const ScratchDir& s) {
         const std::string clone = make_recorded_clone(s, "first", "tool");
         fs::create_directories(s / "second/ravik_repos");
         // The copy takes the record along, but the record still names first/ravik_repos/tool and
         // so does not match the new place.
         fs::copy(clone, s / "second/ravik_repos/tool", fs::copy_options::recursive);
         return s / "second/ravik_repos/tool";
       }},
      {"a link in ravik_repos to a recorded clone",
       [](const ScratchDir& s) {
         const std::string clone = make_recorded_clone(s, "work", "tool");
         fs::create_directory_symlink(clone, s / "work/ravik_repos/alias");
         return s / "work/ravik_repos/alias";
       }},
      {"a clone reached through a linked ravik_repos",
       [](const ScratchDir& s) {
         make_recorded_clone(s, "real", "tool");
         fs::create_directories(s / "other");
         // The folder reached is the recorded clone itself, but its record names the path below
         // real, not the one below other.
         fs::create_directory_symlink(s / "real/ravik_repos", s / "other/ravik_repos");
         return s / "other/ravik_repos/tool";
       }},
      {"a folder deeper below ravik_repos",
       [](const ScratchDir& s) {
         const std::string nested = s / "work/ravik_repos/team/tool";
         // The record matches this path exactly, so what rules the folder out is its depth: its
         // parent is team, not ravik_repos.
         s.write("work/ravik_repos/team/tool/.git/ravik-clone", nested);
         return nested;
       }},
      {"a record that is a link",
       [](const ScratchDir& s) {
         const std::string clone = s / "work/ravik_repos/tool";
         fs::create_directories(clone + "/.git");
         // Place and content of the record are both right here; being a link is the one thing
         // wrong with it.
         fs::create_symlink(s.write("elsewhere/record", clone), clone + "/.git/ravik-clone");
         return clone;
       }},
      {"a path that is not normalised",
       [](const ScratchDir& s) { return make_recorded_clone(s, "work", "tool") + "/"; }},
      {"a file in the clone's place", [](const ScratchDir& s) { return s.write("work/ravik_repos/tool", "x"); }},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    const std::string path = c.arrange(scratch);
    EXPECT_FALSE(is_recorded_clone(path)) << c.name;
    // Deletion has to make the check itself, without relying on callers to ask is_recorded_clone
    // first.
    EXPECT_THROW(remove_clone(path), InvalidValueError) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name;
  }
}

TEST(CloneFolders, OnlyAFreshCloneInsideRavikReposCanBeRecorded) {
  ScratchDir scratch;
  scratch.write("work/elsewhere/tool/.git/config", "");
  scratch.write("work/ravik_repos/plain/readme", "");
  // In turn: a .git folder in the wrong place, the right place without .git, and a folder that
  // does not exist.
  for (const std::string& path :
       {scratch / "work/elsewhere/tool", scratch / "work/ravik_repos/plain", scratch / "work/ravik_repos/missing"}) {
    EXPECT_THROW(record_clone(path), InvalidValueError) << path;
    EXPECT_FALSE(is_recorded_clone(path)) << path;
  }
}

TEST(CloneFolders, FailedDeletionIsReportedAndLeavesTheRestInPlace) {
  ScratchDir scratch;
  const std::string clone = make_recorded_clone(scratch, "work", "tool");
  // Declared after scratch, so it is destroyed first and makes the entry deletable again before
  // the scratch folder is cleared.
  UndeletableEntry blocker(clone);
  if (!blocker.available()) GTEST_SKIP() << "no way to make a file undeletable here";
  try {
    remove_clone(clone);
    ADD_FAILURE() << "deletion reported as done";
  } catch (const OsError& error) {
    EXPECT_NE(std::string(error.what()).find(clone), std::string::npos) << error.what();
  }
  // Looks at the blocked file alone; whether app.py was deleted before the failure is left open.
  EXPECT_TRUE(fs::exists(clone + "/locked/held"));
}

TEST(CloneInProgress, IsMovedIntoPlaceOnlyWhenItIsStillTheRealFolderThatWasMade) {
  struct Case {
    std::string name;
    // Changes the clone in progress at `path` after git would have filled it.
    std::function<void(const ScratchDir&, const std::string& path)> tamper;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"a complete clone", [](const ScratchDir&, const std::string&) {}, true},
      {"no .git folder",
       [](const ScratchDir&, const std::string& path) { fs::remove_all(path + "/.git"); }, false},
      {".git a link",
       [](const ScratchDir& s, const std::string& path) {
         fs::remove_all(path + "/.git");
         fs::create_directories(s / "outside/.git");
         fs::create_directory_symlink(s / "outside/.git", path + "/.git");
       },
       false},
      {"replaced by a link to a folder holding .git",
       [](const ScratchDir& s, const std::string& path) {
         // The original folder, .git included, is still reachable through the link, so a check
         // that followed links would accept it.
         fs::rename(path, s / "outside");
         fs::create_directory_symlink(s / "outside", path);
       },
       false},
      {"replaced by another folder",
       [](const ScratchDir& s, const std::string& path) {
         // The new folder is real and has a .git, so content alone cannot tell it apart; the check
         // has to know the very folder that was made at the start.
         fs::rename(path, s / "outside");
         fs::create_directories(path + "/.git");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string clone = scratch / "work/ravik_repos/tool";
    fs::create_directories(scratch / "work/ravik_repos");
    {
      CloneInProgress fresh(clone);
      fs::create_directories(fresh.path() + "/.git");
      c.tamper(scratch, fresh.path());
      if (c.complete) {
        // Also writes the record: is_recorded_clone is true below although record_clone is not
        // called here.
        fresh.move_into_place();
      } else {
        EXPECT_THROW(fresh.check_complete(), InvalidValueError);
        // The move has to refuse by itself, even if check_complete was not called before it.
        EXPECT_THROW(fresh.move_into_place(), InvalidValueError);
      }
    }
    // The block has ended, so the destructor has run in either case; after a successful move it
    // must leave the finished clone alone.
    EXPECT_EQ(is_recorded_clone(clone), c.complete);
    EXPECT_EQ(fs::exists(fs::symlink_status(clone)), c.complete) << "nothing else takes the clone's place";
  }
}

TEST(CloneInProgress, IsRemovedWhenDroppedButNeverThroughALinkPutInItsPlace) {
  ScratchDir scratch;
  fs::create_directories(scratch / "work/ravik_repos");
  const std::string clone = scratch / "work/ravik_repos/tool";
  std::string path;
  {
    CloneInProgress fresh(clone);
    path = fresh.path();
    // write() takes a path relative to the scratch folder, so the name is rebuilt from its last
    // part. This relies on the folder in progress lying in ravik_repos, next to the final place.
    scratch.write("work/ravik_repos/" + paths::basename(path) + "/half.py", "print(");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  const std::string kept = scratch.write("outside/keep.txt", "mine");
  {
    CloneInProgress fresh(clone);
    // Puts a link where the folder was, so that cleanup through it would delete outside/keep.txt.
    fs::remove(fresh.path());
    fs::create_directory_symlink(scratch / "outside", fresh.path());
  }
  // path was read from the first object, so this relies on a second one for the same clone using
  // the same name.
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(text::read_text_file(kept), "mine");
}

}  // namespace
}  // namespace ravik::clone_folders
