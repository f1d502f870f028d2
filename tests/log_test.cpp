/*
 * Exercises the logger from both ends: render is called directly with a ready-made time, while the
 * other tests log through getLogger and read back ravik.log, the captured records or standard
 * error. ScopedFileSettings sets the folder, level, layout and date format of the log file for as
 * long as it lives, so tests declare it before they log. CaptureSink collects records beside the
 * file, whatever the file's level. ScratchDir gives a test its own folder and is declared ahead of
 * the settings, so it outlives them.
 */
#include "ravik/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/regex.h"
#include "tests/support/scratch_dir.h"

namespace ravik::log {
namespace {

using ::testing::ElementsAre;
using testing_support::ScratchDir;

// Lines come without their newline characters. A file that cannot be opened gives an empty list,
// the same result as an empty file.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const char* const kDefaultFormat = "%(asctime)s %(levelname).3s: %(message)s - %(name)s +%(lineno)03d";

// The time is passed in as text, so the expected strings hold at whatever moment the test runs.
TEST(LogRender, PythonStyleLayouts) {
  struct Case {
    const char* format;
    Record record;
    const char* expected;
  };
  // A width pads on the left, with a minus on the right: INFO in -9 gets five spaces after it.
  // Precision counts characters, not bytes: .5 keeps é, t, é, a space and the seedling, ten bytes
  // in all. A doubled percent sign gives one and shields what follows, so %%(name)s comes out as
  // %(name)s. What is no valid field stays as written: an unknown name, d on the textual name
  // field, an unclosed parenthesis, a percent sign at the end. Exception text follows on a line of
  // its own.
  const std::vector<Case> cases = {
      {kDefaultFormat, {Level::Warning, "ravik.db.store_gateway", "Disk 100% full", ""},
       "2024-01-02 03:04:05 WAR: Disk 100% full - ravik.db.store_gateway +000"},
      {kDefaultFormat, {Level::Debug, "x", "m", ""}, "2024-01-02 03:04:05 DEB: m - x +000"},
      {"%(levelname)s|%(levelname)-9s|%(levelname)9s|%(levelname).1s", {Level::Info, "x", "m", ""},
       "INFO|INFO     |     INFO|I"},
      {"%(lineno)d %(lineno)5d %(lineno)-3d| %(lineno)s %%(name)s %%", {Level::Error, "x", "m", "", 7},
       "7     7 7  | 7 %(name)s %"},
      {"%(unknown)s %(name)d %(name %(name)s 100%", {Level::Error, "n", "m", ""},
       "%(unknown)s %(name)d %(name n 100%"},
      {"%(message).5s", {Level::Info, "x", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\xB1 plant", ""},
       "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\xB1"},
      {"%(levelname)s: %(message)s", {Level::Error, "x", "Failed", "ValueError: bad input"},
       "ERROR: Failed\nValueError: bad input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.format, c.record, "2024-01-02 03:04:05"), c.expected) << c.format;
  }
}

TEST(LogCapture, ReceivesEveryLevelWithFormattedMessages) {
  ScratchDir dir;
  // The file takes ERROR and above, yet the capture must also hold the debug, info and warning
  // records.
  ScopedFileSettings file({dir / "logs", "ERROR", "%(message)s", ""});
  CaptureSink capture;
  const auto logger = getLogger("ravik.test_module");
  EXPECT_EQ(logger->name(), "ravik.test_module");

  logger->debug("Reading file content from %s", "/tmp/x.py");
  logger->info("Successfully read %d characters from %s", 42, "/tmp/x.py");
  // Without arguments the text is not treated as a format: %s stays and no value is looked for.
  logger->warning("Keep 100%s as written");
  // An exception object can fill %s; it gives its message, bad path, without a type name.
  logger->error("Failed: %s", InvalidValueError("bad path"));

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_EQ(records[3].level, Level::Error);
  EXPECT_EQ(records[2].logger, "ravik.test_module");
  EXPECT_THAT(capture.messages(),
              ElementsAre("Reading file content from /tmp/x.py", "Successfully read 42 characters from /tmp/x.py",
                          "Keep 100%s as written", "Failed: bad path"));
  // Passing a level selects that level alone: the warning and the error, though higher, are left
  // out.
  EXPECT_THAT(capture.messages(Level::Info), ElementsAre("Successfully read 42 characters from /tmp/x.py"));
  EXPECT_TRUE(capture.contains("bad path"));
  EXPECT_FALSE(capture.contains("never logged"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

// error_exc takes no exception argument. It picks up the one being handled, so the call has to
// stand inside the catch block for the exception text to be attached.
TEST(LogCapture, ErrorExcAttachesTheHandledException) {
  ScratchDir dir;
  ScopedFileSettings file({dir / "logs", "CRITICAL", "%(message)s", ""});
  CaptureSink capture;
  const auto logger = getLogger("ravik.test_module");
  try {
    // This error is recorded under a Python-style name, KeyError with the key in quotes. The
    // std::runtime_error below gets the plain prefix "exception" instead.
    throw MissingKeyError("atoms");
  } catch (...) {
    logger->error_exc("Error loading project %s", "p1");
  }
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    logger->error_exc("Unexpected");
  }
  // With no exception being handled the record is still logged, and its exception field is empty,
  // as it is for error.
  logger->error_exc("Outside a handler");
  logger->error("Plain error");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "Error loading project p1");
  EXPECT_EQ(records[0].exception, "KeyError: 'atoms'");
  EXPECT_EQ(records[1].exception, "exception: boom");
  EXPECT_EQ(records[2].exception, "");
  EXPECT_EQ(records[3].exception, "");
  // KeyError occurs in none of the messages, so this holds only because contains searches the
  // exception text as well.
  EXPECT_TRUE(capture.contains("KeyError"));
}

TEST(LogFile, WritesRecordsAtTheLevelAndAboveAndOpensLazily) {
  ScratchDir dir;
  // Neither nested nor logs exists yet, so the first warning has to create both.
  const auto log_dir = dir / "nested/logs";
  // The level is given in lower case here and in capitals elsewhere; both are understood.
  ScopedFileSettings file({log_dir, "warning", "%(levelname).3s %(name)s: %(message)s", "%Y"});
  const auto logger = getLogger("ravik.file_test");

  logger->debug("quiet");
  logger->info("quiet too");
  EXPECT_FALSE(paths::exists(log_dir)) << "nothing at or above the level: the disk is untouched";

  logger->warning("Could not find project repository path for atom %s", "a1");
  try {
    throw InvalidValueError("no");
  } catch (...) {
    logger->error_exc("Failed");
  }

  struct stat status {};
  ASSERT_EQ(stat(log_dir.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: the folder made by the logger is
  // open to its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Two records give three lines, because exception text starts a line of its own and the layout
  // is not repeated in front of it.
  EXPECT_THAT(lines_of(log_dir + "/ravik.log"),
              ElementsAre("WAR ravik.file_test: Could not find project repository path for atom a1",
                          "ERR ravik.file_test: Failed", "ValueError: no"));
}

TEST(LogFile, DefaultLayoutCarriesTheDateFormat) {
  ScratchDir dir;
  ScopedFileSettings file({dir.path(), "INFO", kDefaultFormat, "%Y"});
  // The logging call must stay on the very next line: its number is worked out here and compared
  // with the one the record carries. Anything put between the two lines makes the test fail.
  const int call_line = __LINE__ + 1;
  getLogger("ravik.layout")->info("hello");
  const auto lines = lines_of(dir / "ravik.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Regex("[0-9]{4} INF: hello - ravik\\.layout \\+" + std::to_string(call_line))
                  .full_match(lines[0]))
      << lines[0];
}

TEST(LogFile, ALayoutAskingForAFieldPastTheCapIsRefusedOnceAndTheDefaultOneIsUsed) {
  // 300000000 fits a signed 32-bit integer, 4000000000 only an unsigned one, and the twenty nines
  // overflow 64 bits, so reading the digits must not wrap round to a small, acceptable number. In
  // the last case the minus and the leading zero do not hide 4097, one past the cap. The refusal
  // quotes the field alone, without the text around it, as the brackets of the second case show.
  const struct {
    const char* format;
    const char* field;  // as the refusal quotes it
  } refused[] = {
      {"%(message)4000000000s", "%(message)4000000000s"},
      {"[%(lineno)300000000d]", "%(lineno)300000000d"},
      {"%(levelname)s %(message)99999999999999999999s",
       "%(message)99999999999999999999s"},  // past 64 bits
      {"%(message).99999999999999999999s", "%(message).99999999999999999999s"},
      {"%(name)-04097s", "%(name)-04097s"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.format);
    ScratchDir dir;
    ::testing::internal::CaptureStderr();
    {
      // The capture starts before the settings are made and is read after they are gone, so a
      // refusal is seen wherever in that span it is printed. Two records are logged to show that
      // it comes once and not with each record.
      ScopedFileSettings file(FileSettings{.dir = dir.path(),
                                           .level = "INFO",
                                           .format = c.format,
                                           .date_format = "%Y",
                                           .format_origin = "set by '/x/ravik.env'"});
      const auto logger = getLogger("ravik.layout");
      logger->info("hello");
      logger->warning("again");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "⚠️  LOG_FORMAT set by '/x/ravik.env' not used: '" + std::string(c.field) +
                  "' has a width or precision over 4096; the default layout is used\n");
    // Refusing the layout costs no record: both are in the file, in the default layout but still
    // with the date format that was asked for, a four-digit year.
    const auto lines = lines_of(dir / "ravik.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Regex("[0-9]{4} INF: hello - ravik\\.layout \\+[0-9]+").full_match(lines[0]))
        << lines[0];
  }

  ScratchDir dir;
  // Exactly 4096 is accepted. The word hello has 5 characters, so the width puts 4091 spaces in
  // front of it, while the precision leaves the short text whole.
  ScopedFileSettings widest({dir.path(), "INFO", "%(message)4096s|%(message).4096s", ""});
  getLogger("ravik.layout")->info("hello");
  EXPECT_THAT(lines_of(dir / "ravik.log"), ElementsAre(std::string(4091, ' ') + "hello|hello"));
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Three bounds apply: 64 fields, 16384 bytes that a record takes before any value is put in, and
// 256 bytes both for the date format and for the dates it writes. Layout and date format are
// judged separately, so one can be refused and the other kept.
TEST(LogFile, LayoutsAndDateFormatsThatMakeEveryRecordHugeAreRefusedOnceForTheDefaults) {
  const std::string refused_layout = "⚠️  LOG_FORMAT set by '/x/ravik.env' not used: ";
  const std::string refused_date = "⚠️  LOG_DATE_FORMAT set in the environment not used: ";
  // Four widths of 4096 make 16384, and the width of 1 is the byte too many. %Y repeated 64 times
  // writes a date of 256 bytes, which 64 time fields turn into 16384, and the bar adds one. %c
  // takes 2 bytes but writes 24 in the C locale, so twenty of them are a format of 40 bytes and a
  // date of 480. When both settings are refused, the date format is reported first.
  const struct {
    const char* name;
    std::string format;
    std::string date_format;
    std::string refusals;
  } cases[] = {
      {"80,000 fields of 4096 columns (327 MB a record)", repeated("%(name)4096s", 80000), "%Y",
       refused_layout + "it has 80000 fields, more than 64; the default layout is used\n"},
      {"one field too many, each repeating the message", repeated("%(message)s", 65), "%Y",
       refused_layout + "it has 65 fields, more than 64; the default layout is used\n"},
      {"widths that add up", repeated("%(name)4096s", 4) + "%(levelname)1s", "%Y",
       refused_layout +
           "its records would take 16385 bytes before any value, more than 16384; the default "
           "layout is used\n"},
      {"text alone", std::string(16385, '='), "%Y",
       refused_layout +
           "its records would take 16385 bytes before any value, more than 16384; the default "
           "layout is used\n"},
      {"dates that add up", repeated("%(asctime)s", 64) + "|", repeated("%Y", 64),
       refused_layout +
           "its records would take 16385 bytes before any value, more than 16384; the default "
           "layout is used\n"},
      {"a 60,000-byte date in 8,000 fields (480 MB a record)", repeated("%(asctime)s", 8000),
       repeated("%Y%m%d", 10000),
       refused_date +
           "it is longer than 256 bytes, or the dates it writes are; the default date format is "
           "used\n" +
           refused_layout + "it has 8000 fields, more than 64; the default layout is used\n"},
      {"a short date format that writes a long date", "%(asctime)s %(message)s", repeated("%c", 20),
       refused_date +
           "it is longer than 256 bytes, or the dates it writes are; the default date format is "
           "used\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ::testing::internal::CaptureStderr();
    {
      ScopedFileSettings file(FileSettings{.dir = dir.path(),
                                           .level = "INFO",
                                           .format = c.format,
                                           .date_format = c.date_format,
                                           .format_origin = "set by '/x/ravik.env'",
                                           .date_format_origin = "set in the environment"});
      getLogger("ravik.layout")->info("hello");
      getLogger("ravik.layout")->info("again");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.refusals);
    const auto lines = lines_of(dir / "ravik.log");
    ASSERT_EQ(lines.size(), 2u);
    // The line has to be short whether it comes from the default layout or, as in the last case,
    // from the requested layout with the default date.
    EXPECT_LT(lines[0].size(), 400u);
  }

  // At the bounds, records are laid out as asked.
  ScratchDir dir;
  ::testing::internal::CaptureStderr();
  {
    // The fields number 3 + 60 + 1 = 64, and the date format writes exactly 256 bytes, though this
    // layout does not print the date. The widths take 3 * 4096 + 4000 = 16288 bytes, and sixty
    // single letters bring the line to 16348, still under 16384.
    ScopedFileSettings at_bounds(
        {dir.path(), "INFO",
         repeated("%(name)4096s", 3) + repeated("%(levelname).1s", 60) + "%(message)4000s",
         repeated("%Y", 64)});
    getLogger("ravik.layout")->info("hello");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto lines = lines_of(dir / "ravik.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 3 * 4096 + 60 + 4000u);
}

TEST(LogFile, RotatesBySizeKeepingAFewFiles) {
  ScratchDir dir;
  FileSettings settings{dir.path(), "INFO", "%(message)s", ""};
  settings.max_file_bytes = 1000;
  // The count is of the numbered files beside ravik.log, so 2 allows ravik.1.log and ravik.2.log.
  settings.files_kept = 2;
  ScopedFileSettings file(settings);
  const auto logger = getLogger("ravik.rotation");
  // With their newlines the records come to about 9,090 bytes, over nine times the limit, so
  // rotation has to drop old files and not merely number them.
  for (int i = 0; i < 200; ++i) logger->info("record %d with some padding to fill the file", i);

  EXPECT_TRUE(paths::exists(dir / "ravik.log"));
  EXPECT_TRUE(paths::exists(dir / "ravik.1.log"));
  EXPECT_TRUE(paths::exists(dir / "ravik.2.log"));
  EXPECT_FALSE(paths::exists(dir / "ravik.3.log"));
  const auto newest = lines_of(dir / "ravik.log");
  ASSERT_FALSE(newest.empty());
  // The unnumbered file holds the newest record; older content is found under the numbered names.
  EXPECT_EQ(newest.back(), "record 199 with some padding to fill the file");
}

TEST(LogFile, AFileThatCannotBeUsedIsReportedOnceAndWarningsGoToStderr) {
  ScratchDir dir;
  const auto victim = dir.write("victim/.bashrc", "alias ls='ls -F'\nexport PATH\n");
  std::filesystem::create_directories(dir / "linked");
  std::filesystem::create_symlink(victim, dir / "linked/ravik.log");
  std::filesystem::create_directories(dir / "fifo");
  // Opening a FIFO for writing normally waits for a reader, so the logger has to notice that this
  // is no regular file without hanging the test.
  ASSERT_EQ(::mkfifo((dir / "fifo/ravik.log").c_str(), 0600), 0);
  // A regular file where a folder is needed: making logs beneath it fails with error 20, which the
  // notice passes on.
  const auto blocker = dir.write("not-a-folder", "");
  const struct {
    std::string dir;
    std::string reason;
  } cases[] = {
      {dir / "linked", "a symbolic link"},
      {dir / "fifo", "not a regular file"},
      {blocker + "/logs", "[Errno 20] Not a directory: '" + blocker + "/logs'"},
  };
  for (const auto& c : cases) {
    ScopedFileSettings file({c.dir, "DEBUG", "%(levelname)s %(message)s", ""});
    const auto logger = getLogger("ravik.fallback");
    ::testing::internal::CaptureStderr();
    // The capture starts after the settings exist, so the notice it holds was printed by logging
    // and not by setting up. It comes ahead of the warning, and once for three records. The info
    // record is dropped although the level is DEBUG, because the fallback carries warnings and
    // errors only.
    logger->info("info stays silent: %s", "$(touch PWNED).py");
    logger->warning("warned %d times", 2);
    logger->error("failed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "⚠️  Log file '" + c.dir + "/ravik.log' not used (" + c.reason +
                  "); warnings and errors go to standard error\nWARNING warned 2 times\nERROR failed\n");
    EXPECT_EQ(file_path(), std::nullopt) << "no log file to point the user at";
  }
  // linked/ravik.log points at this file, so a record written through the link would show up here
  // as an extra line.
  EXPECT_THAT(lines_of(victim), ElementsAre("alias ls='ls -F'", "export PATH"));
}

TEST(LogFile, RotationNeverWritesThroughALinkPutInPlaceOfTheFile) {
  ScratchDir dir;
  const auto victim = dir.write("victim.txt", "untouched\n");
  FileSettings settings{dir / "logs", "INFO", "%(message)s", ""};
  settings.max_file_bytes = 100;
  ScopedFileSettings file(settings);
  const auto logger = getLogger("ravik.rotation");
  // This record takes 57 bytes with its newline and each warning below 45, so the first warning
  // would pass the limit of 100 and calls for a rotation.
  logger->info("first record, long enough to fill most of the small file");
  // Swapped while the run goes on: the next rotation must not reopen through it.
  std::filesystem::rename(dir / "logs/ravik.log", dir / "logs/moved.log");
  // ravik.1.log is the first numbered name that rotation uses, so the link waits just where the
  // old content is about to go.
  std::filesystem::create_symlink(victim, dir / "logs/ravik.1.log");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) logger->warning("record %d long enough to need a rotation soon", i);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(lines_of(victim), ElementsAre("untouched"));
  EXPECT_EQ(stderr_text, "") << "the log goes on in a new file";
  // The last record is found under the usual name, although ravik.log was renamed away in the
  // middle of the run.
  EXPECT_EQ(lines_of(dir / "logs/ravik.log").back(), "record 4 long enough to need a rotation soon");
}

TEST(LogRecord, ControlCharactersInValuesAreEscapedSoARecordIsOneLine) {
  ScratchDir dir;
  ScopedFileSettings file({dir.path(), "INFO", "%(levelname)s %(message)s", ""});
  CaptureSink capture;
  const auto logger = getLogger("ravik.escape");
  logger->info("Found %d atoms in %s", 3, "evil\n2024-01-01 ERR: forged\x1b]0;title\x07.py");
  // The literal is split because a hex escape swallows all hex digits after it: in one piece, 9b31
  // would be read as a single number. The bytes 9b, ff and fe are not valid UTF-8 where they stand
  // and are escaped one by one; é and the seedling are valid and stay as they are.
  logger->warning("Server said: %s", std::string("bad\r\tgateway \x9b" "31m \xff\xfe caf\xC3\xA9 🌱"));
  try {
    throw InvalidValueError("cannot read 'a\nb.py'");
  } catch (...) {
    // Both the argument and the text of the exception contain a newline, so escaping has to cover
    // the two of them.
    logger->error_exc("Reading %s failed", "a\nb.py");
  }

  // An escaped newline is a backslash and an n. The one real line break inside a record is the one
  // the logger itself puts before the exception text.
  EXPECT_THAT(lines_of(dir / "ravik.log"),
              ElementsAre("INFO Found 3 atoms in evil\\n2024-01-01 ERR: forged\\x1b]0;title\\x07.py",
                          "WARNING Server said: bad\\r\\tgateway \\x9b31m \\xff\\xfe caf\xC3\xA9 🌱",
                          "ERROR Reading a\\nb.py failed", "ValueError: cannot read 'a\\nb.py'"));
  EXPECT_EQ(capture.messages()[0], "Found 3 atoms in evil\\n2024-01-01 ERR: forged\\x1b]0;title\\x07.py")
      << "tests see what the file holds";
}

TEST(LogFile, ConcurrentRecordsStayWhole) {
  ScratchDir dir;
  ScopedFileSettings file({dir.path(), "INFO", "%(name)s %(message)s", ""});
  CaptureSink capture;
  constexpr int kThreads = 6;
  constexpr int kRecords = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has a logger of its own name, but they all share one file and one capture, and
      // that sharing is what is tested.
      const auto logger = getLogger("ravik.thread" + std::to_string(t));
      for (int i = 0; i < kRecords; ++i) logger->info("record %d of a fairly long message body", i);
    });
  }
  // Joining comes before the file is read, since records could otherwise still be on their way. It
  // is also required by std::thread, which ends the program if destroyed while joinable.
  for (auto& thread : threads) thread.join();

  const auto lines = lines_of(dir / "ravik.log");
  // The 6 * 150 = 900 records must all be in ravik.log itself, so a rotation during the run would
  // fail this check.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // One digit after thread suffices for up to ten threads. A line with two records mixed together,
  // or with part of one, does not match in full.
  const Regex whole_line("ravik\\.thread[0-9] record [0-9]+ of a fairly long message body");
  for (const auto& line : lines) EXPECT_TRUE(whole_line.full_match(line)) << line;
  EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace ravik::log
