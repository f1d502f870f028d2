/*
 * Checks how read_atom_file_content joins an atom's file path to its repository, reads the text
 * and reports failures, and how a live SourceTextCache changes repeated reads. The fixture sets up
 * a small repository in a scratch folder, and each test adds the files, links or pipes it needs.
 * Results are compared together with the debug lines, which name the joined path and the number of
 * characters.
 */
#include "ravik/source_locator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/log.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

using ::testing::ElementsAre;
using testing_support::ScratchDir;

// The path is taken as Json so that a test can also pass null.
Atom atom_at(Json file_path) { return Atom("a1", "ollama", std::move(file_path), 3, "LocalRuntimeFinder"); }

class SourceLocator : public ::testing::Test {
 protected:
  // Every test starts with this one file in the repository, and many expect its exact text.
  SourceLocator() { dir.write("repo/app.py", "print('hi')\n"); }

  std::string repo() const { return dir / "repo"; }

  ScratchDir dir;
  log::ScopedFileSettings no_log_file{{"", "CRITICAL", "", ""}};
  log::CaptureSink capture;
};

TEST_F(SourceLocator, JoinsRelativePathsWithOneSlashAndTakesAbsolutePathsAsTheyAre) {
  const auto outside_file = dir.write("elsewhere/tool.py", "x = 1\r\ny = 2\r\n");
  struct Case {
    std::string file_path;
    std::string repo_path;
    std::string full_path;
    std::string content;
  };
  // The joined path is logged as written: a trailing slash on the repository is not doubled, and
  // "./sub/.." is not shortened. The absolute path lies outside the repository and is still read,
  // with its line ends turned into "\n".
  const std::vector<Case> cases = {
      {"app.py", repo(), repo() + "/app.py", "print('hi')\n"},
      {"app.py", repo() + "/", repo() + "/app.py", "print('hi')\n"},
      {"./sub/../app.py", repo(), repo() + "/./sub/../app.py", "print('hi')\n"},
      {outside_file, repo(), outside_file, "x = 1\ny = 2\n"},
  };
  // Creates repo/sub, without which the system could not follow "./sub/../app.py".
  dir.write("repo/sub/keep", "");
  for (const auto& c : cases) {
    capture.clear();
    EXPECT_EQ(read_atom_file_content(atom_at(c.file_path), c.repo_path), c.content) << c.file_path;
    EXPECT_THAT(capture.messages(log::Level::Debug),
                ElementsAre("Reading file content from " + c.full_path,
                            "Successfully read " + std::to_string(c.content.size()) + " characters from " +
                                c.full_path))
        << c.file_path;
  }
}

// Within a cache every atom of a file gets the text read first; the budget forgets the files
// read longest ago, and a failed read is tried again.
TEST_F(SourceLocator, ACacheReadsEachFileOnceWithinItsBudget) {
  dir.write("repo/other.py", "x = 1\n");
  {
    // The cache is not handed to the reads; they use it for as long as it exists. With 20 bytes,
    // app.py (12) and other.py (6) fit together at 18.
    const SourceTextCache cache(20);
    EXPECT_EQ(read_atom_file_content(atom_at("app.py"), repo()), "print('hi')\n");
    dir.write("repo/app.py", "print('changed')\n");
    // The file on disk has changed, but the text read first is still given.
    EXPECT_EQ(read_atom_file_content(atom_at("app.py"), repo()), "print('hi')\n");
    EXPECT_EQ(read_atom_file_content(atom_at("other.py"), repo()), "x = 1\n");
    EXPECT_EQ(read_atom_file_content(atom_at("app.py"), repo()), "print('hi')\n");
    dir.write("repo/third.py", "y = 22\n");
    EXPECT_EQ(read_atom_file_content(atom_at("third.py"), repo()), "y = 22\n");  // over 20 bytes
    // third.py adds 7 bytes, which makes 25, so app.py is dropped and now read afresh. It was
    // asked for after other.py, yet it goes first: the order follows when a file was read, not
    // when it was last used.
    EXPECT_EQ(read_atom_file_content(atom_at("app.py"), repo()), "print('changed')\n");
    // The failure is not remembered, so the same path works once the file exists.
    EXPECT_THROW(read_atom_file_content(atom_at("late.py"), repo()), FileNotFoundError);
    dir.write("repo/late.py", "z = 3\n");
    EXPECT_EQ(read_atom_file_content(atom_at("late.py"), repo()), "z = 3\n");
  }
  dir.write("repo/other.py", "x = 2\n");
  EXPECT_EQ(read_atom_file_content(atom_at("other.py"), repo()), "x = 2\n") << "no cache once it closed";
}

// The second file has 9 characters: "#", a space, the plant sign, a space, the four letters of
// "café" and one line break. In UTF-8 that text takes 13 bytes, and the "\r\n" counts once because
// it is converted before counting.
TEST_F(SourceLocator, CountsCharactersNotBytes) {
  dir.write("repo/empty.py", "");
  dir.write("repo/plants.py", "# \xF0\x9F\x8C\xB1 caf\xC3\xA9\r\n");
  EXPECT_EQ(read_atom_file_content(atom_at("empty.py"), repo()), "");
  EXPECT_EQ(read_atom_file_content(atom_at("plants.py"), repo()), "# \xF0\x9F\x8C\xB1 caf\xC3\xA9\n");
  EXPECT_THAT(capture.messages(log::Level::Debug),
              ElementsAre("Reading file content from " + repo() + "/empty.py",
                          "Successfully read 0 characters from " + repo() + "/empty.py",
                          "Reading file content from " + repo() + "/plants.py",
                          "Successfully read 9 characters from " + repo() + "/plants.py"));
  EXPECT_TRUE(capture.messages(log::Level::Info).empty());
}

TEST_F(SourceLocator, FollowsLinksThatStayInsideTheRepository) {
  // The relative target is resolved from the link's own folder, so it points to repo/app.py.
  ASSERT_EQ(symlink("app.py", (dir / "repo/alias.py").c_str()), 0);
  EXPECT_EQ(read_atom_file_content(atom_at("alias.py"), repo()), "print('hi')\n");
}

// Covers each kind of refusal with its exact message and error kind. An absolute path may lead
// outside the repository, but a relative one may not, whether it gets there through ".." or
// through a link.
TEST_F(SourceLocator, Failures) {
  dir.write("secret.txt", "outside");
  dir.write("repo/bad.py", "\xff\xfe");
  ASSERT_EQ(symlink((dir / "secret.txt").c_str(), (dir / "repo/escape.py").c_str()), 0);
  // As nothing writes to this pipe, a plain open for reading would hang, so it must be refused by
  // its type.
  ASSERT_EQ(mkfifo((dir / "repo/pipe.py").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "repo/folder.py").c_str(), 0700), 0);

  struct Case {
    Json file_path;
    std::string repo_path;
    std::string kind;
    std::string message;
  };
  // Messages about a location show the joined path as it was asked for, not the place it resolves
  // to: the link is reported as repo/escape.py, without naming its target.
  const std::vector<Case> cases = {
      {"", repo(), "ValueError", "Atom has no file_path"},
      {nullptr, repo(), "ValueError", "Atom has no file_path"},
      {"app.py", "", "ValueError", "Project has no repository path"},
      {"missing.py", repo(), "FileNotFoundError", "File not found: " + repo() + "/missing.py"},
      {"folder.py", repo(), "ValueError", "Path is not a file: " + repo() + "/folder.py"},
      {"pipe.py", repo(), "ValueError", "Path is not a file: " + repo() + "/pipe.py"},
      {"../secret.txt", repo(), "ValueError", "Path is outside the repository: " + repo() + "/../secret.txt"},
      {"escape.py", repo(), "ValueError", "Path is outside the repository: " + repo() + "/escape.py"},
  };
  for (const auto& c : cases) {
    try {
      read_atom_file_content(atom_at(c.file_path), c.repo_path);
      ADD_FAILURE() << c.file_path << ": no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), c.message) << c.file_path;
      EXPECT_EQ(error.kind(), c.kind) << c.file_path;
    }
  }
  // Kept out of the table because only the type of the error is checked here, not its text.
  EXPECT_THROW(read_atom_file_content(atom_at("bad.py"), repo()), DecodeError);
}

}  // namespace
}  // namespace ravik
