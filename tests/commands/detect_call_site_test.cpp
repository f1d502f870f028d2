// The call-site mark: what stays the same about a call when lines around it change.

#include "ravik/commands/detect_call_site.h"

#include <gtest/gtest.h>

namespace ravik::commands {
namespace {

TEST(CallSiteMarksTest, NamesTheEnclosingScopesAndTheCallTextWithFoldedBlanks) {
  const std::string code =
      "import requests\n"                         // 1
      "\n"                                        // 2
      "class Advisor:\n"                          // 3
      "    def ask(self, plant):\n"               // 4
      "        return requests.post(\n"           // 5
      "            URL,   json=build(plant),\n"   // 6
      "        )\n"                               // 7
      "\n"                                        // 8
      "requests.post(URL)  # at module level\n";  // 9
  EXPECT_EQ(call_site_marks(code, {5, 9, 1, 40}),
            (std::vector<std::string>{"Advisor.ask: requests.post( URL, json=build(plant), )",
                                      ": requests.post(URL)", ": import requests", ": "}));
}

TEST(CallSiteMarksTest, MovingTheCallOrReindentingItKeepsTheMark) {
  const std::string before = "def ask():\n    return requests.post(URL, json={'model': 'm'})\n";
  const std::string after =
      "import os\n\n\ndef ask():\n    # asks\n    return requests.post(URL,\n        "
      "json={'model': 'm'})\n";
  EXPECT_EQ(call_site_marks(before, {2}), call_site_marks(after, {6}));
}

TEST(CallSiteMarksTest, TextThatDoesNotParseFallsBackToTheLine) {
  EXPECT_EQ(call_site_marks("def broken(:\n    requests.post( URL )\n", {2}),
            std::vector<std::string>{": requests.post( URL )"});
}

}  // namespace
}  // namespace ravik::commands
