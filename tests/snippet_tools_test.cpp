/*
 * Checks that extract_code_snippet returns a header naming the given line, followed by the whole
 * text of the file, and no value when the file cannot be read. Each case writes a scratch file,
 * makes the call and compares the result with the captured log. The capture is cleared between
 * cases so that the exact comparisons see one call only.
 */
#include "ravik/snippet_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ravik/log.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::ScratchDir;

class SnippetTools : public ::testing::Test {
 protected:
  ScratchDir dir;
  log::ScopedFileSettings no_log_file{{"", "CRITICAL", "", ""}};
  log::CaptureSink capture;
};

TEST_F(SnippetTools, HeaderNamesTheLineAndTheWholeFileFollows) {
  struct Case {
    const char* content;
    long line_number;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"import requests\nrequests.post(url)\n", 2,
       "# LLM call detected at line 2\nimport requests\nrequests.post(url)\n"},
      {"", 7, "# LLM call detected at line 7\n"},
      {"a = 1\r\nb = 2\rc = 3", 0, "# LLM call detected at line 0\na = 1\nb = 2\nc = 3"},
      {"x", -4, "# LLM call detected at line -4\nx"},
  };
  for (const auto& c : cases) {
    capture.clear();
    const auto path = dir.write("app.py", c.content);
    EXPECT_EQ(extract_code_snippet(path, c.line_number), c.expected) << c.content;
    EXPECT_THAT(capture.messages(), ElementsAre("Returning entire file content for " + path));
    EXPECT_THAT(capture.messages(log::Level::Info), ElementsAre("Returning entire file content for " + path));
  }
}

TEST_F(SnippetTools, UnreadableFilesGiveNoValueAndAnErrorLog) {
  const auto missing = dir / "missing.py";
  const auto folder = dir / "folder";
  const auto pipe = dir / "pipe.py";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // An ordinary open of this pipe for reading would wait for a writer that never comes, so it has
  // to be recognised before it is opened.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const auto& path : {missing, folder, pipe}) {
    capture.clear();
    EXPECT_EQ(extract_code_snippet(path, 1), std::nullopt) << path;
    EXPECT_THAT(capture.messages(log::Level::Error), ElementsAre("File not found or not accessible: " + path));
    EXPECT_EQ(capture.records().size(), 1u);
  }

  capture.clear();
  // The bytes ff and fe cannot occur in UTF-8. The file exists and opens, so this takes the other
  // error message.
  const auto binary = dir.write("binary.py", "ok\n\xff\xfe");
  EXPECT_EQ(extract_code_snippet(binary, 1), std::nullopt);
  const auto errors = capture.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Error reading file " + binary + ": "));
  // The reason after the path is not fixed here, only that there is one.
  EXPECT_GT(errors[0].size(), ("Error reading file " + binary + ": ").size());
  EXPECT_THAT(capture.messages(log::Level::Info), IsEmpty());
}

}  // namespace
}  // namespace ravik
