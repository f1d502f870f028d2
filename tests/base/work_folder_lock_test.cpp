/*
 * Checks, on real folders in a scratch directory, who may create, take over and delete a work
 * folder. A WorkFolderLock object stands for ownership: while one lives, in this process or
 * another, take_abandoned() and remove_abandoned_work_folder() must refuse the folder. Once the
 * owner is destroyed or killed, the folder must be free again. Each test builds its own
 * ScratchDir, so none depends on what another left behind.
 */
#include "ravik/base/work_folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

TEST(WorkFolderLock, IsMadeOnlyWhereNothingStands) {
  struct Case {
    std::string name;
    std::function<void(const ScratchDir&, const std::string& at)> arrange;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const ScratchDir&, const std::string& at) { fs::create_directory(at); }},
      {"a file", [](const ScratchDir&, const std::string& at) { text::write_text_file(at, "x"); }},
      {"a link to a folder",
       [](const ScratchDir& s, const std::string& at) {
         fs::create_directories(s / "outside");
         fs::create_directory_symlink(s / "outside", at);
       }},
      {"a link to nowhere", [](const ScratchDir& s, const std::string& at) { fs::create_directory_symlink(s / "gone", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string at = scratch / "work";
    c.arrange(scratch, at);
    // symlink_status looks at the entry itself, so a link counts as a link even when its target is
    // a folder or is absent.
    const fs::file_type before = fs::symlink_status(at).type();

    EXPECT_THROW(WorkFolderLock::create(at, 0700), OsError);

    EXPECT_EQ(fs::symlink_status(at).type(), before);
    EXPECT_FALSE(fs::exists(scratch / "gone"));
  }
}

TEST(WorkFolderLock, AFolderIsAbandonedOnlyOnceItsOwnerIsGone) {
  ScratchDir scratch;
  const std::string work = scratch / "work";
  std::optional<WorkFolderLock> owner(WorkFolderLock::create(work, 0700));
  EXPECT_TRUE(owner->holds(work));
  // Owner and contender share one process here, so the lock has to conflict between two objects,
  // not just between two processes.
  EXPECT_FALSE(WorkFolderLock::take_abandoned(work)) << "its owner is still there";
  EXPECT_FALSE(remove_abandoned_work_folder(work));
  EXPECT_TRUE(fs::is_directory(work));

  // Destroying the lock frees it but leaves the folder, which the next call takes over.
  owner.reset();
  const std::optional<WorkFolderLock> taken = WorkFolderLock::take_abandoned(work);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->holds(work));
  EXPECT_FALSE(WorkFolderLock::create(scratch / "other", 0700).holds(work));
}

TEST(WorkFolderLock, TheLockOfAKilledOwnerIsFree) {
  ScratchDir scratch;
  const std::string work = scratch / "work";
  // The pipe makes the parent wait until the child holds the lock; without it take_abandoned could
  // run before the folder exists.
  int locked[2];
  ASSERT_EQ(::pipe(locked), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    const WorkFolderLock held = WorkFolderLock::create(work, 0700);
    [[maybe_unused]] const ssize_t told = ::write(locked[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(locked[1]);
  char byte;
  // The parent has closed its own write end, so a child that dies early gives a read of 0 instead
  // of an endless wait.
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  ::close(locked[0]);
  EXPECT_FALSE(WorkFolderLock::take_abandoned(work)) << "its owner is alive";
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);

  // SIGKILL runs no destructor, so it is the system that frees the lock, and waitpid has made sure
  // that the process is gone.
  EXPECT_TRUE(remove_abandoned_work_folder(work));
  EXPECT_FALSE(fs::exists(work));
}

TEST(WorkFolderLock, OnlyRealFoldersAreRemovedAndLinksInsideAreNotFollowed) {
  ScratchDir scratch;
  const std::string kept = scratch.write("outside/keep.txt", "mine");
  const std::string abandoned = scratch / "abandoned";
  scratch.write("abandoned/half/done.txt", "x");
  fs::create_directory_symlink(scratch / "outside", abandoned + "/linked");
  const std::string linked = scratch / "linked";
  fs::create_directory_symlink(scratch / "outside", linked);
  const std::string file = scratch.write("file", "x");

  // No lock was ever taken on this folder, yet it counts as abandoned.
  EXPECT_TRUE(remove_abandoned_work_folder(abandoned));
  EXPECT_FALSE(remove_abandoned_work_folder(linked));
  EXPECT_FALSE(remove_abandoned_work_folder(file));
  EXPECT_FALSE(remove_abandoned_work_folder(scratch / "missing"));

  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(text::read_text_file(kept), "mine");
}

}  // namespace
}  // namespace ravik
