/*
 * Exercises the search for Python sources below a folder and the reading of single files from it.
 * python_source_files returns sorted relative paths together with the folders it could not list,
 * and throws only when the root itself is unusable. The reading functions turn a file into UTF-8
 * text with \n line ends, and given a root they refuse links that lead out of it. Each test builds
 * its own scratch folder, and named pipes are planted where a careless open would block for good.
 */
#include "ravik/repository_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"
#include "tests/atom_detectors/fifo_guard.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unreadable_folder.h"

namespace ravik {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

TEST(PythonSourceFiles, SortedRelativePathsWithoutHiddenFoldersCachesOrLinkedFolders) {
  ScratchDir repo;
  for (const char* file :
       {"b.py", "a.py", "a-b.py", "a/z.py", "a/m/deep.py", ".dot.py", "pkg/__init__.py",
        ".git/hook.py", "pkg/.hidden/x.py", "__pycache__/c.py", "pkg/__pycache__/c.py", "notes.txt",
        "script.pyc", "data.py/inside.txt"}) {
    repo.write(file, "x = 1\n");
  }
  ScratchDir outside;
  outside.write("elsewhere.py", "x = 1\n");
  fs::create_directory_symlink(outside.path(), repo / "linked");
  // Following this link would list the files below `a` a second time under another name; the link
  // to `outside` would bring in files that are not part of the tree.
  fs::create_directory_symlink(repo / "a", repo / "a_again");

  const SourceFiles found = python_source_files(repo.path());
  // The order is that of whole path strings, not folder by folder: `-` sorts before `.` and `.`
  // before `/`, so a-b.py, a.py and a/m/deep.py follow one another. A leading dot excludes a
  // folder but not a file, and the folder named data.py is not taken for a source.
  EXPECT_EQ(found.files, (std::vector<std::string>{".dot.py", "a-b.py", "a.py", "a/m/deep.py",
                                                   "a/z.py", "b.py", "pkg/__init__.py"}));
  EXPECT_TRUE(found.unread_folders.empty());
  // A trailing slash on the root must not leave its mark on the relative paths.
  EXPECT_EQ(python_source_files(repo.path() + "/").files.front(), ".dot.py");
}

TEST(PythonSourceFiles, ScriptsWithoutExtensionCountWhenTheirFirstLineNamesPython) {
  ScratchDir repo;
  repo.write("advisor", "#!/usr/bin/env python3\nimport requests\n");
  repo.write("tool", "#!/usr/bin/python\n");
  repo.write("runner", "#!/bin/sh\necho python\n");
  repo.write("notes", "python is mentioned, but not on an interpreter line\n");
  // The extension decides first: a file that has one other than .py is left out, even with a
  // Python interpreter line.
  repo.write("script.sh", "#!/usr/bin/env python3\n");
  repo.write("empty", "");
  ScratchDir outside;
  outside.write("linked_script", "#!/usr/bin/env python3\n");
  fs::create_symlink(outside / "linked_script", repo / "linked_script");
  ravik::testing::make_fifo(repo / "pipe");

  // Opening a named pipe to read its first line would wait for a writer that never comes, so the
  // walk has to tell from the file type that `pipe` is no script.
  EXPECT_EQ(ravik::testing::without_blocking_on(
                repo / "pipe", [&] { return python_source_files(repo.path()).files; }),
            (std::vector<std::string>{"advisor", "tool"}));
}

TEST(PythonSourceFiles, AFolderThatCannotBeListedIsNamedAndTheOthersAreWalked) {
  ScratchDir repo;
  for (const char* file :
       {"a.py", "locked/inside.py", "locked/deeper/x.py", "z/b.py", "z/shut/c.py"}) {
    repo.write(file, "x = 1\n");
  }
  SourceFiles found;
  {
    const testing_support::UnreadableFolder locked(repo / "locked");
    const testing_support::UnreadableFolder shut(repo / "z/shut");
    found = python_source_files(repo.path());
    // The root is locked only after the walk above has filled `found`. From here on a call cannot
    // even list its starting point, which is an error and not one more unread folder.
    const testing_support::UnreadableFolder root(repo.path());
    EXPECT_THROW(python_source_files(repo.path()), OsError)
        << "without its root there is nothing to walk";
  }
  EXPECT_EQ(found.files, (std::vector<std::string>{"a.py", "z/b.py"}));
  ASSERT_EQ(found.unread_folders.size(), 2u);
  // Unread folders are given relative to the root with a trailing slash, while the reason carries
  // the full path. Nothing below `locked` is reported separately, as the walk never gets to see
  // `deeper`.
  EXPECT_EQ(found.unread_folders[0].folder, "locked/");
  EXPECT_EQ(found.unread_folders[0].reason,
            "[Errno 13] Permission denied: '" + repo / "locked" + "'");
  EXPECT_EQ(found.unread_folders[1].folder, "z/shut/");
}

TEST(PythonSourceFiles, RootMustBeAFolder) {
  ScratchDir scratch;
  EXPECT_THROW(python_source_files(scratch / "missing"), FileNotFoundError);
  // A root that exists but is a file gives the general OsError, and one that does not exist the
  // more specific FileNotFoundError.
  EXPECT_THROW(python_source_files(scratch.write("file.py", "")), OsError);
}

TEST(SourceFileByteLimit, AWholeNumberUpToTheCeilingElseRefusedWithTheLimitNamed) {
  // An empty optional marks a setting that must be refused. The ceiling itself, 67,108,864, is
  // still accepted and one more is not. The 23-digit number does not fit in 64 bits, so it must be
  // refused and not wrapped into a small limit.
  const std::vector<std::pair<Json, std::optional<std::size_t>>> cases = {
      {32 * 1024 * 1024, 32u * 1024 * 1024},  // the default, as the settings table holds it
      {" 1000 ", 1000u},
      {"0", 0u},
      {std::to_string(kSourceFileByteLimitCeiling), kSourceFileByteLimitCeiling},
      {std::to_string(kSourceFileByteLimitCeiling + 1), std::nullopt},
      {"1073741824", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1GB", std::nullopt},
      {"-1", std::nullopt},
      {-1, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [setting, limit] : cases) {
    // This tests whether a limit is present, not its value, so the setting "0" with the limit 0 is
    // checked as accepted.
    if (limit) {
      EXPECT_EQ(source_file_byte_limit(setting), *limit) << setting.dump();
      continue;
    }
    try {
      source_file_byte_limit(setting);
      ADD_FAILURE() << "accepted " << setting.dump();
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "MAX_SOURCE_FILE_BYTES must be a whole number of bytes up to 67108864 (64 MiB), not " +
                    python_repr(setting));
    }
  }
}

TEST(ReadSourceText, ReadsUtf8TextWithUniversalNewlines) {
  ScratchDir repo;
  EXPECT_EQ(read_source_text(repo.write("a.py", "a\r\nb\rc\n"), repo.path()), "a\nb\nc\n");
  EXPECT_EQ(read_source_text(repo.write("bom.py", "\xEF\xBB\xBFx = 'caf\xC3\xA9'\n")),
            "\xEF\xBB\xBFx = 'caf\xC3\xA9'\n")
      << "the byte-order mark stays; the parser deals with it";
  fs::create_symlink(repo / "a.py", repo / "inside.py");
  EXPECT_EQ(read_source_text(repo / "inside.py", repo.path()), "a\nb\nc\n")
      << "a link within the root is followed";
}

TEST(ReadSourceText, RefusesWhatIsNoRegularUtf8FileInsideTheRoot) {
  ScratchDir outside;
  const std::string secret = outside.write("secret.py", "x = 1\n");
  ScratchDir repo;
  fs::create_symlink(secret, repo / "out.py");
  fs::create_symlink(repo / "gone.py", repo / "dangling.py");
  fs::create_directory(repo / "folder.py");
  // 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it, hence the complaint about
  // the continuation byte.
  repo.write("latin1.py", "x = '\xE9'\n");
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow, so the text is
  // refused at its first byte.
  repo.write("surrogate.py", "x = '\xED\xA0\x80'\n");
  testing::make_fifo(repo / "pipe.py");

  // The dangling link is reported under its own path, not that of its target gone.py. The folder
  // and the pipe share one reason, because anything but a regular file is turned away.
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {"out.py", "it links outside the repository"},
      {"dangling.py", "[Errno 2] No such file or directory: '" + repo / "dangling.py" + "'"},
      {"folder.py", "not a regular file"},
      {"pipe.py", "not a regular file"},
      {"latin1.py",
       "'utf-8' codec can't decode byte 0xe9 in position 5: invalid continuation byte"},
      {"surrogate.py",
       "'utf-8' codec can't decode byte 0xed in position 5: invalid continuation byte"},
  };
  for (const auto& c : cases) {
    // All the cases run under the guard, so an attempt to open the pipe shows up as a failure and
    // does not hang the test. A file that is read after all yields "(read)", which matches none of
    // the reasons.
    const std::string reason = testing::without_blocking_on(repo / "pipe.py", [&]() -> std::string {
      try {
        read_source_text(repo / c.file, repo.path());
        return "(read)";
      } catch (const Error& error) {
        return error.what();
      }
    });
    EXPECT_EQ(reason, c.reason) << c.file;
  }
  // The same link was refused above; only the root argument makes the difference.
  EXPECT_EQ(read_source_text(repo / "out.py"), "x = 1\n")
      << "without a root, a link may lead anywhere";
}

// The root is resolved first, so a repository reached through a linked folder still reads its
// own files, and only those.
TEST(ReadRepositoryFile, ResolvesTheRootBeforeCheckingWhereTheFileLies) {
  ScratchDir outside;
  const std::string secret = outside.write("secret.txt", "key\n");
  ScratchDir scratch;
  fs::create_directory(scratch / "repo");
  fs::create_directory_symlink(scratch / "repo", scratch / "alias");
  scratch.write("repo/README.md", "a\r\nb\n");
  fs::create_symlink(secret, scratch / "repo/out.txt");

  // Both paths go through the link. Were only the file resolved, it would lie under `repo` while
  // the root still read `alias`, and the repository's own README would count as outside.
  EXPECT_EQ(read_repository_file(scratch / "alias/README.md", scratch / "alias"), "a\nb\n");
  EXPECT_THROW(read_repository_file(scratch / "alias/out.txt", scratch / "alias"),
               InvalidValueError);
}

}  // namespace
}  // namespace ravik
