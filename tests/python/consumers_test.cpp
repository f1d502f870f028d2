// The detector and the harvester on syntax newer than 3.11: a file that uses it is read through
// the tree (never the pattern-search fallback), and a t-string is not taken for an f-string.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravik/atom_detectors/local_runtime_finder.h"
#include "ravik/log.h"
#include "ravik/prompt_harvester/prompt_harvester.h"
#include "ravik/python/parser.h"
#include "tests/llm/scratch_log.h"

namespace ravik {
namespace {

// Each construct stands right above a post whose model only the tree can read.
const std::vector<std::string> kCurrentSyntax = {
    "type Vector = list[float]\n",
    "type Pair[T: int = str, *Ts, **P] = tuple[T, *Ts]\n",
    "def first[T](items: list[T]) -> T: ...\n",
    "class Box[T = int]: pass\n",
    "try:\n    pass\nexcept ValueError, TypeError:\n    pass\n",
    "try:\n    pass\nexcept* ValueError, TypeError:\n    pass\n",
    "note = f\"{\", \".join(items)} {'\\n'.join(rows)} {rows # count\n}\"\n",
    "note = t\"{name!r:>{width}} {value=}\" Rt\"\\d{x}\"\n",
};

// Runs the detector and the harvester on Python source with recent syntax and checks results that
// depend on the syntax tree. The detector test puts each construct above the same post, expects
// one detection with its model, and afterwards looks through the captured log for warnings. The
// harvester test uses ollama_template() to place a single prompt value in a call and see whether
// it becomes a template.
TEST(CurrentSyntaxConsumers, DetectionsComeFromTheTreeNotTheFallback) {
  ravik::testing::ScratchLog log_folder;
  log::CaptureSink capture;
  const atom_detectors::LocalRuntimeFinder finder;
  for (const std::string& construct : kCurrentSyntax) {
    SCOPED_TRACE(construct);
    const std::string source = construct + "requests.post(\"http://localhost:11434/api/generate\", "
                                           "json={\"model\": \"qwen3\"})\n";
    // Parsing is checked on its own first, so a construct the parser rejects shows up as that and
    // not as a wrong detection.
    ASSERT_NO_THROW(python::parse(source));
    const std::vector<Json> found = finder.detect(source);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["model"], "qwen3");
    EXPECT_EQ(found[0]["confidence"], 1.0);
  }
  // The sink is not cleared between constructs, so one warning from any logger during any of them
  // fails the test.
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.level, log::Level::Warning) << record.message;
  }
}

std::optional<Json> ollama_template(const std::string& prompt) {
  const std::string source = "import requests\n"
                             "requests.post(\"http://localhost:11434/api/generate\", "
                             "json={\"model\": \"m\", \"prompt\": " +
                             prompt + "})\n";
  const python::Tree tree = python::parse(source);
  // Calls the ollama extraction directly, so an empty result comes from the prompt value and no
  // variable search can step in.
  return PromptHarvester::_extract_ollama_template(tree, source, 2);
}

// The join reuses double quotes inside a double-quoted f-string, which Python allows since 3.12.
// It is no plain name, so it becomes {expression} while {topic} keeps its name.
TEST(CurrentSyntaxConsumers, FStringsOfTheNewGrammarAreTemplatesAndTStringsAreNot) {
  const std::optional<Json> fstring =
      ollama_template("f\"Tell {topic} in {\", \".join(words)}\"");
  ASSERT_TRUE(fstring.has_value());
  EXPECT_EQ((*fstring)["template"], "Tell {topic} in {expression}");
  EXPECT_EQ((*fstring)["metadata"]["extraction_method"], "f_string");

  // Confirms that the parser gives the t-string a kind of its own, so the missing template below
  // is not due to a failed parse.
  const python::Tree tree = python::parse("t\"Tell {topic}\"\n");
  const python::Node statement = tree.root().children(python::Field::body)[0];
  const python::Node value = statement.child(python::Field::value);
  EXPECT_EQ(value.kind(), python::Kind::TemplateStr);
  EXPECT_FALSE(ollama_template("t\"Tell {topic}\"").has_value());
}

}  // namespace
}  // namespace ravik
