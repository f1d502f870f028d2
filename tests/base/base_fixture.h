#pragma once
// Golden tables written by tools/gen_base_fixtures.py. They are read with the JSON library's own
// parser, so a fault in ravik::loads cannot hide itself by misreading its own goldens.

#include <fstream>
#include <stdexcept>
#include <string>

#include "ravik/base/json_text.h"

namespace ravik::testing_support {

inline Json load_base_fixture(const std::string& name) {
  const std::string path = std::string(RAVIK_FIXTURES_DIR) + "/base/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing fixture " + path);
  return Json::parse(in);
}

}  // namespace ravik::testing_support
