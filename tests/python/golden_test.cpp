// The view against CPython 3.14's own ast module: tools/gen_python_golden.py recorded, for every
// corpus file and every small case, ast.walk's order of nodes with their positions and scalar
// fields, or the line of the syntax error. The view must reproduce them exactly.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ravik/base/json_text.h"
#include "ravik/python/parser.h"
#include "tests/support/python_tree_json.h"

namespace ravik::python {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(RAVIK_FIXTURES_DIR) / "python";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Compares node by node so a failure names the first differing node, not the whole file.
void expect_same_nodes(const Json& expected, const Json& actual) {
  std::size_t common = std::min(expected.size(), actual.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (expected[i] != actual[i]) {
      ADD_FAILURE() << "node " << i << ": expected " << dumps(expected[i]) << "\n          got "
                    << dumps(actual[i]);
      return;
    }
  }
  EXPECT_EQ(expected.size(), actual.size()) << "node count differs";
}

void expect_outcome(std::string_view source, const Json& golden) {
  if (golden.at("accept").get<bool>()) {
    try {
      Tree tree = parse(source);
      expect_same_nodes(golden.at("nodes"), testing_support::tree_json(tree));
    } catch (const SyntaxError& e) {
      ADD_FAILURE() << "rejected: " << e.what();
    }
    return;
  }
  try {
    parse(source);
    ADD_FAILURE() << "accepted; CPython says: " << golden.at("message").get<std::string>();
  } catch (const SyntaxError& e) {
    if (!golden.at("lineno").is_null()) {
      EXPECT_EQ(golden.at("lineno").get<int>(), e.lineno())
          << "ours: " << e.what() << "; CPython: " << golden.at("message").get<std::string>();
    }
  }
}

TEST(PythonGolden, CorpusFilesMatchCpythonAst) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures / "corpus")) {
    if (entry.path().extension() != ".py") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    Json golden = loads(read_bytes(kFixtures / "golden" / (entry.path().stem().string() + ".json")));
    expect_outcome(read_bytes(entry.path()), golden);
  }
  EXPECT_GT(files, 0);
}

TEST(PythonGolden, SmallCasesAcceptAndRejectLikeCpython) {
  Json cases = loads(read_bytes(kFixtures / "golden" / "syntax_cases.json"));
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    std::string source = c.at("source").get<std::string>();
    SCOPED_TRACE(dumps(Json(source)));
    expect_outcome(source, c);
  }
}

}  // namespace
}  // namespace ravik::python
