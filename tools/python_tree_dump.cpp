// Reads a JSON list of Python sources and prints, as one JSON list, what the Python view makes
// of each: {"accept": true, "nodes": [...]} in the form tools/gen_python_golden.py writes for
// CPython, or {"accept": false, "lineno": N, "message": "..."}. Run by
// tools/python_differential.py; never by the tests.
//
// Usage: python_tree_dump SOURCES.json
// Exit status: 0; 2 for a usage error or an unreadable list.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ravik/base/json_text.h"
#include "ravik/python/parser.h"
#include "tests/support/python_tree_json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: python_tree_dump SOURCES.json\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ravik::Json sources;
  try {
    sources = ravik::loads(text.str());
  } catch (const std::exception& e) {
    std::cerr << "python_tree_dump: " << argv[1] << ": " << e.what() << "\n";
    return 2;
  }
  ravik::Json outcomes = ravik::Json::array();
  for (const ravik::Json& source : sources) {
    try {
      ravik::python::Tree tree = ravik::python::parse(source.get<std::string>());
      outcomes.push_back({{"accept", true}, {"nodes", ravik::testing_support::tree_json(tree)}});
    } catch (const ravik::python::SyntaxError& e) {
      outcomes.push_back({{"accept", false}, {"lineno", e.lineno()}, {"message", e.message()}});
    }
  }
  std::cout << ravik::dumps(outcomes) << "\n";
  return 0;
}
