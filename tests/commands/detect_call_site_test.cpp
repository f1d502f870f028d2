// The call-site mark: what stays the same about a call when the code around it, or its
// formatting, changes.

#include "ravik/commands/detect_call_site.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravik::commands {
namespace {

// Checks with EXPECT because a function that returns a value can't use ASSERT. If no mark came
// back, at(0) throws instead of reading past the end.
CallSiteMark mark_at(const std::string& code, int line) {
  const CallSiteMarks marks = call_site_marks(code, {line});
  EXPECT_TRUE(marks.parsed) << code;
  return marks.marks.at(0);
}

TEST(CallSiteMarksTest, NamesTheEnclosingScopesAndTheFirstCallOfEachLine) {
  const std::string code =
      "import requests\n"                                // 1
      "\n"                                               // 2
      "class Advisor:\n"                                 // 3
      "    def ask(self, plant):\n"                      // 4
      "        return requests.post(\n"                  // 5
      "            URL,   json=build(plant),\n"          // 6
      "        )\n"                                      // 7
      "\n"                                               // 8
      "print(requests.post(URL))  # at module level\n";  // 9
  // The lines are given out of order, with a repeat and one past the end of the 9-line text. The
  // answers must follow the order of the request, one per entry, so the repeated 5 has its mark at
  // both ends.
  const CallSiteMarks marks = call_site_marks(code, {5, 9, 1, 40, 5});
  EXPECT_TRUE(marks.parsed);
  ASSERT_EQ(marks.marks.size(), 5u);
  EXPECT_EQ(marks.marks[0].scope, "Advisor.ask");
  // The mark is built from the syntax tree, so the extra blanks before json leave no trace.
  // Positional arguments and keywords stand in separate lists, which is why build(plant) ends with
  // an empty one.
  EXPECT_EQ(marks.marks[0].call,
            "Call(Attribute(Name(requests),post),[Name(URL)],[keyword(json,Call(Name(build),"
            "[Name(plant)],[]))])");
  EXPECT_EQ(marks.marks[1].scope, "");
  EXPECT_EQ(marks.marks[1].call.rfind("Call(Name(print),[Call(", 0), 0u) << "the outer call";
  EXPECT_EQ(marks.marks[2], (CallSiteMark{"", "text: import requests"})) << "no call there";
  EXPECT_EQ(marks.marks[3], (CallSiteMark{"", "text: "}));
  EXPECT_EQ(marks.marks[4], marks.marks[0]);
}

// What a formatter or a tidy-up does to a call leaves its mark alone; what changes the call does
// not.
TEST(CallSiteMarksTest, OnlyAChangeOfTheCallItselfChangesItsMark) {
  const std::string before =
      "def ask(plant):\n"
      "    return requests.post('http://h:11434/api/generate', json={'model': 'm', 'n': 1.5})\n";
  const CallSiteMark original = mark_at(before, 2);
  struct Case {
    const char* what;
    std::string code;
    // The line in this case's own code where the call begins; it moves to 6 in the first case,
    // where lines were added above.
    int line;
    bool same;
  };
  // Numbers are compared by value: 1.50 and 15e-1 both equal the original 1.5, while 1 does not.
  // Strings are compared by content, so the kind of quotes and a split into adjacent literals make
  // no difference.
  const Case cases[] = {
      {"lines above, quotes and wrapping",
       "import os\n\n\ndef ask(plant):\n    # asks\n    return requests.post(\n"
       "        \"http://h:11434/api/generate\",\n        json={\"model\": \"m\", \"n\": 1.50},\n"
       "    )\n",
       6, true},
      {"trailing comma, comments and parentheses",
       "def ask(plant):\n    return requests.post(  # the server\n"
       "        ('http://h:11434/api/generate'),\n        json={'model': 'm', 'n': 15e-1,},  # x\n"
       "    )\n",
       2, true},
      {"implicitly joined text",
       "def ask(plant):\n    return requests.post('http://h:11434/'\n"
       "        'api/generate', json={'model': 'm', 'n': 1.5})\n",
       2, true},
      {"another model",
       "def ask(plant):\n"
       "    return requests.post('http://h:11434/api/generate', json={'model': 'x', 'n': 1.5})\n",
       2, false},
      {"another keyword",
       "def ask(plant):\n"
       "    return requests.post('http://h:11434/api/generate', data={'model': 'm', 'n': 1.5})\n",
       2, false},
      {"a number that is not equal",
       "def ask(plant):\n"
       "    return requests.post('http://h:11434/api/generate', json={'model': 'm', 'n': 1})\n",
       2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CallSiteMark mark = mark_at(c.code, c.line);
    EXPECT_EQ(mark.scope, "ask");
    // Comparing the equality with the expected flag lets one check serve both kinds of case.
    EXPECT_EQ(mark.call == original.call, c.same) << mark.call << "\n" << original.call;
  }
}

// A model's answer names a line near its call, not always the call's own line: it is moved to
// the call it names, and never left at a line without one.
TEST(CallSiteMarksTest, ALooseLineMovesToTheCallItNames) {
  const std::string code =
      "import requests\n"                          // 1
      "\n"                                         // 2
      "def summarize(text):\n"                     // 3
      "    prompt = f'Summarize: {text}'\n"        // 4
      "\n"                                         // 5
      "    result = requests.post(\n"              // 6
      "        URL,\n"                             // 7
      "        json=payload(prompt),\n"            // 8
      "    )\n"                                    // 9
      "    return result\n"                        // 10
      "\n"                                         // 11
      "\n"                                         // 12
      "\n"                                         // 13
      "\n"                                         // 14
      "log(summarize)\n";                          // 15
  struct Case {
    const char* what;
    int line;
    int placed;
  };
  const Case cases[] = {
      {"a call begins on it", 6, 6},
      {"inside a call that spans it", 7, 6},
      {"the closing line of a call", 9, 6},
      {"a call inside the call begins on it", 8, 8},
      {"the line after the call", 10, 6},
      {"before every call", 1, 6},
      {"after every call", 40, 15},
      {"as near to the call above as to the one below: the one above", 12, 6},
      {"nearer to the call below", 13, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same line is asked for twice, first as loose and then as exact. The flag works per
    // entry: the first may move and the second has to stay where it is.
    const CallSiteMarks marks = call_site_marks(code, {c.line, c.line}, {true, false});
    EXPECT_EQ(marks.lines, (std::vector<int>{c.placed, c.line}));
    // A moved line must give the same mark as asking for the call's line directly.
    EXPECT_EQ(marks.marks[0], mark_at(code, c.placed));
  }
  // When the text parses but has no call, a loose line becomes 0, which is no line number. That
  // differs from text that does not parse, where the line is kept.
  EXPECT_EQ(call_site_marks("x = 1\n", {1}, {true}).lines, std::vector<int>{0}) << "no call";
  const CallSiteMarks broken = call_site_marks("def broken(:\n    post()\n", {1}, {true});
  EXPECT_EQ(broken.lines, std::vector<int>{1}) << "without a tree the line stays";
}

TEST(CallSiteMarksTest, TextThatDoesNotParseIsMarkedByItsLines) {
  const CallSiteMarks marks =
      call_site_marks("def broken(:\n    requests.post( URL )\n", {2, 1, 3});
  EXPECT_FALSE(marks.parsed);
  EXPECT_EQ(marks.marks,
            (std::vector<CallSiteMark>{
                {"", "text: requests.post( URL )"}, {"", "text: def broken(:"}, {"", "text: "}}));
  EXPECT_TRUE(parses("x = 1\n"));
  EXPECT_FALSE(parses("x = (\n"));
}

TEST(ReadCallSiteMarkTest, ReadsMarksOfThisVersionAndOfEarlierOnes) {
  const std::string code = "class A:\n    def ask(self):\n        return post(URL, json=m)\n";
  const CallSiteMark current = mark_at(code, 3);
  // The written form of a mark has to read back as an equal mark.
  EXPECT_EQ(read_call_site_mark(current.text()), current);
  // Earlier versions wrote the call's text with folded blanks after the scope.
  EXPECT_EQ(read_call_site_mark("A.ask: post( URL, json=m, )"), current);
  // Nothing before the colon means module level, so the scope is empty while the call is the same.
  EXPECT_EQ(read_call_site_mark(": post(URL, json=m)"), (CallSiteMark{"", current.call}));
  EXPECT_EQ(read_call_site_mark("ask: post(URL, json=m) if x else y"),
            (CallSiteMark{"ask", current.call}))
      << "the first call of the line";
  // Null, a number, a call that is not closed and text without a colon each give an empty result
  // instead of an exception.
  for (const Json& unreadable : {Json(nullptr), Json(7), Json(": post(URL"), Json("no colon")}) {
    SCOPED_TRACE(dumps(unreadable));
    EXPECT_FALSE(read_call_site_mark(unreadable));
  }
}

}  // namespace
}  // namespace ravik::commands
