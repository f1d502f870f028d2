/*
 * Checks how files are opened and read when the name may lead to something other than a plain
 * file: a pipe, a device, a folder, a link or an oversized file. One table runs each kind through
 * read_settings_file and compares a single string, either the text or the error. The other tests
 * make sure that opening for writing and making folders never act through a link they were told to
 * refuse, by looking at the link's target afterwards.
 */
#include "ravik/base/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"
#include "tests/atom_detectors/fifo_guard.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// What reading `name` gives: its text, or the kind and message of the error.
std::string outcome(const ScratchDir& dir, const std::string& name, LastLink links) {
  // Each read runs under the guard for the pipe, whichever file is being read. Errors become
  // "kind: message", so one table column can hold both successes and failures.
  return testing::without_blocking_on(dir / "pipe.env", [&]() -> std::string {
    try {
      return read_settings_file(dir / name, links);
    } catch (const Error& error) {
      return std::string(error.kind()) + ": " + error.what();
    }
  });
}

TEST(SettingsFile, ReadsOnlyRegularFilesUnderTheCapWithoutBlocking) {
  ScratchDir dir;
  // Holds both "\r\n" and a lone "\r"; each must come back as a single "\n".
  dir.write("ok.env", "A=1\r\nB=2\rC");
  dir.write("latin1.env", "A='\xE9'\n");
  testing::make_fifo(dir / "pipe.env");
  // The device never reaches an end, so it has to be refused by its type rather than by reading up
  // to the cap.
  fs::create_symlink("/dev/zero", dir / "zero.env");
  fs::create_directory(dir / "folder.env");
  fs::create_symlink(dir / "ok.env", dir / "link.env");
  fs::create_symlink(dir / "gone.env", dir / "dangling.env");
  const std::string sparse = dir.write("huge.env", "");
  // 3LL << 30 is 3221225472 bytes; the LL matters because the value does not fit in a 32-bit int.
  ASSERT_EQ(::truncate(sparse.c_str(), 3LL << 30), 0) << "a 3 GB file that takes no disk";
  // This pair marks the limit: exactly the cap is accepted, and one byte more is refused.
  dir.write("at-cap.env", std::string(kSettingsFileMaxBytes, '#'));
  dir.write("past-cap.env", std::string(kSettingsFileMaxBytes + 1, '#'));

  const auto named = [&](const std::string& name) { return python_repr(dir / name); };
  // With Refuse, a dangling link is reported as a link and not as a missing file. With Follow, the
  // missing-file message names the link, not its target. In latin1.env the bad byte follows A, =
  // and a quote, which puts it at position 3.
  const struct {
    std::string name;
    LastLink links;
    std::string expected;
  } cases[] = {
      {"ok.env", LastLink::Follow, "A=1\nB=2\nC"},
      {"link.env", LastLink::Follow, "A=1\nB=2\nC"},
      {"link.env", LastLink::Refuse, "ValueError: " + named("link.env") + " is a symbolic link"},
      {"dangling.env", LastLink::Refuse, "ValueError: " + named("dangling.env") + " is a symbolic link"},
      {"dangling.env", LastLink::Follow,
       "FileNotFoundError: [Errno 2] No such file or directory: '" + dir / "dangling.env" + "'"},
      {"absent.env", LastLink::Follow,
       "FileNotFoundError: [Errno 2] No such file or directory: '" + dir / "absent.env" + "'"},
      {"pipe.env", LastLink::Follow, "ValueError: " + named("pipe.env") + " is not a regular file"},
      {"zero.env", LastLink::Follow, "ValueError: " + named("zero.env") + " is not a regular file"},
      {"folder.env", LastLink::Follow, "ValueError: " + named("folder.env") + " is not a regular file"},
      {"huge.env", LastLink::Follow,
       "ValueError: " + named("huge.env") + " is larger than the settings file cap (1048576 bytes)"},
      {"past-cap.env", LastLink::Follow,
       "ValueError: " + named("past-cap.env") + " is larger than the settings file cap (1048576 bytes)"},
      {"latin1.env", LastLink::Follow,
       "UnicodeDecodeError: " + named("latin1.env") +
           ": 'utf-8' codec can't decode byte 0xe9 in position 3: invalid continuation byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(dir, c.name, c.links), c.expected) << c.name;
  // The size is enough here: an error text would be far shorter than the cap.
  EXPECT_EQ(outcome(dir, "at-cap.env", LastLink::Follow).size(), kSettingsFileMaxBytes);
}

TEST(RegularFile, NothingIsCreatedOrWrittenThroughALink) {
  ScratchDir dir;
  const std::string victim = dir.write("victim/.bashrc", "export PATH\n");
  fs::create_symlink(victim, dir / "log");
  // Opening this with O_CREAT and following the link would create victim/new-file, so a link
  // without a target has to be refused too.
  fs::create_symlink(dir / "victim/new-file", dir / "dangling");

  for (const char* name : {"log", "dangling"}) {
    try {
      open_regular_file(dir / name, O_WRONLY | O_APPEND | O_CREAT, LastLink::Refuse);
      ADD_FAILURE() << name << ": opened";
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), "a symbolic link") << name;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "victim/new-file"));
  const FileDescriptor made = open_regular_file(dir / "fresh", O_WRONLY | O_CREAT, LastLink::Refuse);
  // A newly made file is readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(dir / "fresh").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(::write(made.get(), "x", 1), 1);
  // "export PATH" and its newline are 12 bytes, so the victim was neither appended to nor
  // truncated.
  EXPECT_EQ(fs::file_size(victim), 12u);
}

TEST(RegularFile, FoldersAreMadeBelowARootButNeverThroughALink) {
  ScratchDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "root");
  fs::create_symlink(dir / "root", dir / "named");  // the root itself may be a link

  // The result is spelled with the root as it was given, "named", and not with the link's target.
  // The second, identical call shows that existing folders are accepted.
  EXPECT_EQ(make_dirs_below(dir / "named", "models/finetuned"), dir / "named/models/finetuned");
  EXPECT_TRUE(fs::is_directory(dir / "root/models/finetuned"));
  EXPECT_EQ(make_dirs_below(dir / "named", "models/finetuned"), dir / "named/models/finetuned");

  // One link leads to a real folder and the other to a missing one. Following either would make
  // something inside elsewhere, which must still be empty at the end.
  fs::create_symlink(dir / "elsewhere", dir / "root/linked");
  fs::create_symlink(dir / "elsewhere/new", dir / "root/dangling");
  for (const char* link : {"linked", "dangling"}) {
    SCOPED_TRACE(link);
    try {
      make_dirs_below(dir / "root", std::string(link) + "/finetuned");
      ADD_FAILURE() << "made";
    } catch (const InvalidValueError& error) {
      // The message names the component that is a link, not the full path that was requested.
      EXPECT_EQ(std::string(error.what()), dir / "root/" + link + " is a symbolic link");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace ravik
