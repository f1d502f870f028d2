/*
 * Runs code_mentions over small Python sources and checks its yes or no answer for the names
 * requests and subprocess.
 */
#include "ravik/atom_detectors/code_mentions.h"

#include <gtest/gtest.h>

#include <string>

namespace ravik::atom_detectors {
namespace {

// A name counts even inside a longer one, as in myrequests_client. Text whose last string is never
// closed gives true although no name occurs, as with x = '''unterminated: where strings and code
// cannot be told apart, the answer leans towards a mention.
TEST(CodeMentions, WordsCountInCodeAndFStringsButNotInCommentsOrOtherStrings) {
  const struct {
    std::string source;
    bool mentioned;
  } cases[] = {
      {"import subprocess\n", true},
      {"x = myrequests_client\n", true},
      {"# import subprocess\nx = 1\n", false},
      {"x = 'subprocess'  # requests\n", false},
      {"\"\"\"Runs subprocess.\n\nAnd requests.\"\"\"\n", false},
      {"x = '''it's \"\" requests'''\n", false},
      {"x = 'it\\'s requests'\n", false},
      {"x = 'a\\\nrequests'\n", false},
      {"x = r'\\' requests'\n", false},
      {"x = rb'requests' + b'''subprocess''' + u'requests' + R\"subprocess\"\n", false},
      {"x = f'{subprocess.run()}'\n", true},
      {"x = Rf'{requests}' + fR\"{1}\"\n", true},
      {"x = F'''\n{requests.post(u)}'''\n", true},
      {"x = f'no names here' + 'requests'\n", false},
      {"x = t'{requests.post(u)}'\n", true},
      {"x = T'no names here' + 'requests'\n", false},
      {"x = f\"{d[\"#\"]}\"; requests.post(u)\n", true},
      {"x = f\"{d[\"'\"]}\"; requests.post(u)\n", true},
      {"x = f\"{a # c\n}\" + 'requests'\n", false},
      {"x = ''; requests\n", true},
      {"x = '''a ''' ; subprocess\n", true},
      {"x = '#' ; subprocess\n", true},
      {"# comment\rsubprocess.run(x)\r", true},
      {"x = 'unterminated\nno names\n", true},
      {"x = '''unterminated\n", true},
      {"x = 'ends in a backslash\\", true},
      {"", false},
  };
  // The replacement field of an f-string is code again, with strings and comments of its own: the
  // # in f"{d["#"]}" is a quoted key, so the requests after it still counts.
  for (const auto& c : cases) {
    EXPECT_EQ(code_mentions(c.source, {"requests", "subprocess"}), c.mentioned) << c.source;
  }
}

}  // namespace
}  // namespace ravik::atom_detectors
