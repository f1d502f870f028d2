/*
 * Checks the path functions against golden results taken from a JSON fixture and against real
 * files, links and folders. Textual cases mostly come from the fixture, which is loaded once on
 * first use, while filesystem cases are built in a ScratchDir. The working folder, HOME and the
 * umask belong to the whole process, so a test that changes one puts it back; scope guards do this
 * for the first two.
 */
#include "ravik/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "ravik/base/errors.h"
#include "tests/base/base_fixture.h"
#include "tests/support/scratch_dir.h"

namespace ravik::paths {
namespace {

using testing_support::load_base_fixture;
using testing_support::ScratchDir;

const Json& paths_fixture() {
  static const Json fixture = load_base_fixture("paths.json");
  return fixture;
}

// Changes the working folder for one test and puts it back.
class WorkingDir {
 public:
  // With a null buffer getcwd allocates the string itself, so the destructor has to release it
  // with free. The initializer runs before chdir, while the old folder is still the current one.
  explicit WorkingDir(const char* path) : previous_(::getcwd(nullptr, 0)) {
    if (::chdir(path) != 0) throw std::runtime_error("chdir failed");
  }
  ~WorkingDir() {
    // Throwing from a destructor would end the process anyway, and carrying on would run later
    // tests in the wrong folder.
    if (::chdir(previous_) != 0) std::abort();
    std::free(previous_);
  }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  char* previous_;
};

// Sets (or unsets) HOME for one test and puts the old value back.
class HomeVariable {
 public:
  explicit HomeVariable(const char* value) {
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("HOME")) previous_ = old;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  ~HomeVariable() {
    if (previous_) ::setenv("HOME", previous_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  HomeVariable(const HomeVariable&) = delete;
  HomeVariable& operator=(const HomeVariable&) = delete;

 private:
  // Empty means HOME was unset, which is a different state from HOME set to an empty string.
  std::optional<std::string> previous_;
};

TEST(PathsLexical, JoinMatchesPython) {
  for (const Json& c : paths_fixture()["join"]) {
    const auto& parts = c[0];
    std::string joined = parts[0].get<std::string>();
    // Folds the parts in pairs from the left, so a golden with many parts needs only the
    // two-argument join. The call after the loop covers the form with several arguments, where the
    // absolute "/c" discards "a/b".
    for (std::size_t i = 1; i < parts.size(); ++i) joined = join(joined, parts[i].get<std::string>());
    EXPECT_EQ(joined, c[1].get<std::string>()) << parts;
  }
  EXPECT_EQ(join("a", "b", "/c", "d"), "/c/d");
}

TEST(PathsLexical, NormpathBasenameDirnameMatchPython) {
  const Json& f = paths_fixture();
  for (const char* table : {"normpath", "basename", "dirname"}) {
    for (const Json& c : f[table]) {
      const std::string input = c[0].get<std::string>();
      // The last branch takes whatever is not named before it, so a new table name needs its own
      // branch or it would be checked against dirname.
      const std::string result = std::string(table) == "normpath" ? normpath(input)
                                 : std::string(table) == "basename" ? basename(input)
                                                                    : dirname(input);
      EXPECT_EQ(result, c[1].get<std::string>()) << table << "('" << input << "')";
    }
  }
}

TEST(PathsLexical, AbspathJoinsTheWorkingFolder) {
  {
    WorkingDir root("/");
    for (const Json& c : paths_fixture()["abspath_from_root"]) {
      EXPECT_EQ(abspath(c[0].get<std::string>()), c[1].get<std::string>()) << c[0];
    }
  }
  ScratchDir dir;
  // The working folder is reported with links resolved, so the expected text must start from the
  // resolved scratch path.
  const std::string real = realpath_or_empty(dir.path());
  // Declared after dir and therefore destroyed first: the process leaves the scratch folder before
  // ScratchDir's destructor runs.
  WorkingDir inside(real.c_str());
  EXPECT_EQ(abspath("x/../y"), real + "/y");
}

TEST(PathsLexical, ExpanduserMatchesPython) {
  for (const auto& [home, cases] : paths_fixture()["expanduser"].items()) {
    // Each key of the fixture object is a HOME value, and the guard lasts for that key's cases
    // only.
    HomeVariable set_home(home.c_str());
    for (const Json& c : cases) EXPECT_EQ(expanduser(c[0].get<std::string>()), c[1].get<std::string>()) << home;
  }
}

TEST(PathsLexical, HomeFallsBackToThePasswordDatabase) {
  HomeVariable no_home(nullptr);
  EXPECT_FALSE(home_dir().empty());
  EXPECT_EQ(expanduser("~/x"), home_dir() + "/x");
}

TEST(PathsLexical, IsWithinComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  // The comparison is by component and textual. "/a/bc" shares the characters of "/a/b" but not
  // its last component, doubled and trailing slashes make no difference, and "/a/c/../b" is
  // outside because ".." is not resolved.
  const Case cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b", "/a/b/c/d", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},      {"/a/b/", "/a/b/c", true},  {"/a/b", "/a/b/", true},
      {"/", "/anything", true},   {"/a/b", "a/b/c", false},   {"/a//b", "/a/b/c", true},
      {"/a/b", "/a/c/../b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_within(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST(PathsFilesystem, TestsFollowLinks) {
  ScratchDir dir;
  const std::string file = dir.write("file.txt", "x");
  ASSERT_EQ(::symlink(file.c_str(), (dir / "to_file").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(exists(dir / "to_file"));
  EXPECT_TRUE(is_regular_file(dir / "to_file"));
  EXPECT_FALSE(is_directory(dir / "to_file"));
  EXPECT_TRUE(is_directory(dir.path()));
  EXPECT_FALSE(exists(dir / "dangling"));
  EXPECT_FALSE(is_regular_file(dir / "dangling"));
  // Both sides are resolved, since the scratch folder may itself be reached through a link.
  EXPECT_EQ(realpath_or_empty(dir / "to_file"), realpath_or_empty(file));
  EXPECT_EQ(basename(realpath_or_empty(dir / "to_file")), "file.txt");
  EXPECT_EQ(realpath_or_empty(dir / "dangling"), "");
}

TEST(PathsMakeDirs, CreatesMissingParentsWithMode) {
  ScratchDir dir;
  // A fixed mask makes the modes predictable: 0750 with the bits of 022 removed is still 0750,
  // while a mask of 077 would leave 0700.
  const mode_t old_mask = ::umask(022);
  const std::string deep = dir / "a/b//c/";
  make_dirs(deep, 0750);
  make_dirs(deep, 0750);  // existing folders are fine
  ::umask(old_mask);
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &info), 0) << sub;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The parents must get the requested mode too, not just the last folder.
    EXPECT_EQ(info.st_mode & 0777, 0750u) << sub;
  }
}

TEST(PathsMakeDirs, ReportsWhatIsInTheWay) {
  ScratchDir dir;
  const std::string file = dir.write("file", "x");
  try {
    make_dirs(file + "/sub");
    FAIL() << "no error";
  } catch (const OsError& e) {
    // The message names the whole path that was asked for, not the file that blocks it.
    EXPECT_EQ(std::string(e.what()), "[Errno 20] Not a directory: '" + file + "/sub'");
  }
  EXPECT_THROW(make_dirs(file), OsError);
  EXPECT_THROW(make_dirs(""), FileNotFoundError);
}

}  // namespace
}  // namespace ravik::paths
