// Stored atoms that a run could not judge: marked when their call is no longer in their file,
// unmarked when it is there again, left alone when the file cannot tell.

#include "ravik/commands/init/unexamined_atoms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravik/commands/detect_call_site.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik::commands {
namespace {

constexpr const char* kTwoCalls =
    "import requests\n"
    "\n"
    "def ask(text):\n"
    "    return requests.post(URL, json={'prompt': text})\n"
    "\n"
    "def tell(text):\n"
    "    print(text)\n";

class UnexaminedAtomsTest : public db::store_testing::StoreTest {
 protected:
  std::string repo() const { return scratch_ / "repo"; }

  // A stored atom of the model-asking detector at `line` of `file`, with the mark of that line.
  db::StoredCallSite stored_at(const std::string& id, const std::string& file, int line,
                               const std::string& content) {
    const CallSiteMarks marks = call_site_marks(content, {line});
    run("INSERT INTO atoms (atom_id, provider, file_path, line_number, detector) "
        "VALUES (?, 'openai', ?, ?, 'SimpleLLMDetector')",
        {id, file, line});
    return {id, file, line, "SimpleLLMDetector", "openai", "gpt-4o", marks.marks.at(0).text()};
  }

  static Json lineage(const std::string& id) { return db::get_atom(id)->to_dict(); }
};

TEST_F(UnexaminedAtomsTest, AnAtomWhoseCallIsGoneIsMarkedAndUnmarkedWhenItComesBack) {
  scratch_.write("repo/app.py", kTwoCalls);
  scratch_.write("repo/gone.py", kTwoCalls);
  scratch_.write("repo/broken.py", kTwoCalls);
  std::vector<db::StoredCallSite> stored = {
      stored_at("kept", "app.py", 4, kTwoCalls), stored_at("edited", "app.py", 7, kTwoCalls),
      stored_at("in_gone_file", "gone.py", 4, kTwoCalls),
      stored_at("in_broken_file", "broken.py", 7, kTwoCalls),
      stored_at("taken", "app.py", 7, kTwoCalls)};
  // The second call is removed; one file is deleted, another no longer parses.
  scratch_.write("repo/app.py", std::string(kTwoCalls).replace(std::string(kTwoCalls).find("print"), 5, "len"));
  std::filesystem::remove(scratch_ / "repo/gone.py");
  scratch_.write("repo/broken.py", "def (:\n");
  const Coverage only_local({"LocalRuntimeFinder"});
  const std::vector<Json> detections = {{{"id", "taken"}}};

  EXPECT_EQ(mark_unexamined_atoms(repo(), detections, stored, only_local), 2u);
  EXPECT_FALSE(lineage("kept").contains("unexamined"));
  EXPECT_EQ(lineage("edited")["unexamined"], true);
  EXPECT_EQ(lineage("in_gone_file")["unexamined"], true);
  EXPECT_FALSE(lineage("in_broken_file").contains("unexamined")) << "a file that does not parse cannot tell";
  EXPECT_FALSE(lineage("taken").contains("unexamined")) << "a detection took it";

  // A run of its detector judges it: nothing here is touched.
  Coverage both({"LocalRuntimeFinder", "SimpleLLMDetector"});
  FileDetections read_and_parsed;
  read_and_parsed.file = "app.py";
  read_and_parsed.parsed = true;
  both.add(read_and_parsed);
  scratch_.write("repo/app.py", kTwoCalls);
  EXPECT_EQ(mark_unexamined_atoms(repo(), {}, {stored[1]}, both), 0u);
  EXPECT_EQ(lineage("edited")["unexamined"], true);
  // Its call back, a run without its detector takes the mark off.
  EXPECT_EQ(mark_unexamined_atoms(repo(), {}, {stored[1]}, only_local), 0u);
  EXPECT_FALSE(lineage("edited").contains("unexamined"));
}

}  // namespace
}  // namespace ravik::commands
